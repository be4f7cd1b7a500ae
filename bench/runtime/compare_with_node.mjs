#!/usr/bin/env node
// Runs bench_runtime and measures node's WebAssembly on the same echo module in the same run, then prints
// both side by side.
//   node bench/runtime/compare_with_node.mjs [build folder] [baseline bench_runtime]   (default: ./build)
// With a baseline binary (bench_runtime built from another commit), the call round-trip rounds run it too,
// interleaved with this build's binary and node, so that a change is measured before/after in one run.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { performance } from 'node:perf_hooks';

const build = path.resolve(process.argv[2] ?? 'build');
const benchBinary = path.join(build, 'bench', 'runtime', 'bench_runtime');
const baselineBinary = process.argv[3] ? path.resolve(process.argv[3]) : null;
const wasm = readFileSync(path.join(build, 'tools', 'echo.wasm'));

const encoder = new TextEncoder();
const decoder = new TextDecoder();
const event = { event_type: 'click', node_key: 'go', value: null };
const requestId = (n) => '00000000-0000-4000-8000-' + n.toString(16).padStart(12, '0');
const imports = { nembra_v1: { host_enqueue: () => -1 } };

// The host's side of one call, as the runtime does it: write the request into the module's memory,
// dispatch, copy the reply out, release both blocks and parse the reply.
function roundTrip(exports, n, kind, payload) {
  const bytes = encoder.encode(JSON.stringify({ v: 1, request_id: requestId(n), kind, payload }));
  const address = exports.nembra_alloc(bytes.length) >>> 0;
  new Uint8Array(exports.memory.buffer, address, bytes.length).set(bytes);
  const packed = BigInt.asUintN(64, exports.nembra_dispatch(address, bytes.length));
  const replyAddress = Number(packed >> 32n);
  const replyLength = Number(packed & 0xffffffffn);
  const reply = JSON.parse(decoder.decode(new Uint8Array(exports.memory.buffer, replyAddress, replyLength).slice()));
  exports.nembra_dealloc(replyAddress, replyLength);
  exports.nembra_dealloc(address, bytes.length);
  if (reply.request_id !== requestId(n)) throw new Error('uncorrelated reply');
  return reply;
}

async function timeAsync(iterations, body) {
  for (let i = 0; i < Math.min(5, iterations); ++i) await body(i);
  const start = performance.now();
  for (let i = 0; i < iterations; ++i) await body(i);
  return (performance.now() - start) / iterations;
}

// The module with a custom section holding n: V8 cannot reuse anything it compiled for other bytes.
function uniqueWasm(n) {
  const name = encoder.encode('unique');
  const section = new Uint8Array(3 + name.length + 8);
  section.set([0, 1 + name.length + 8, name.length]);
  section.set(name, 3);
  new DataView(section.buffer).setBigUint64(3 + name.length, BigInt(n), true);
  const out = new Uint8Array(wasm.length + section.length);
  out.set(wasm);
  out.set(section, wasm.length);
  return out;
}

const nodeInstantiateMs = await timeAsync(50, () => WebAssembly.instantiate(wasm, imports));
const nodeOpenMs = await timeAsync(50, async () => {
  const { instance } = await WebAssembly.instantiate(wasm, imports);
  roundTrip(instance.exports, 1, 'init', {});
  roundTrip(instance.exports, 2, 'render', {});
});
// Node opening bytes it has never seen: made before the clock starts, one per open (warm-up included).
let unique = 0;
async function nodeOpenFresh() {
  const freshBytes = Array.from({ length: 55 }, () => uniqueWasm(++unique));
  let fresh = 0;
  return timeAsync(50, async () => {
    const { instance } = await WebAssembly.instantiate(freshBytes[fresh++], imports);
    roundTrip(instance.exports, 1, 'init', {});
    roundTrip(instance.exports, 2, 'render', {});
  });
}
const nodeOpenFreshMs = await nodeOpenFresh();
const { instance } = await WebAssembly.instantiate(wasm, imports);
let n = 0;
const nodeCallUs = (await timeAsync(100000, () => roundTrip(instance.exports, ++n, 'ui.event', event))) * 1000;

// The 100,000-function benchmarks (BM_Large*) take minutes; they are run on their own.
const report = JSON.parse(execFileSync(benchBinary, ['--benchmark_format=json', '--benchmark_filter=^BM_[^L]'],
  { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] }));
const ours = Object.fromEntries(report.benchmarks.map((b) => [b.name, b]));
const inMs = (b) => (b.time_unit === 'us' ? b.real_time / 1000 : b.real_time);
const inUs = (b) => (b.time_unit === 'ms' ? b.real_time * 1000 : b.real_time);

const rows = [
  ['open a tool: load + init + first render', inMs(ours.BM_OpenTool).toFixed(2) + ' ms', nodeOpenMs.toFixed(2) + ' ms',
    inMs(ours.BM_OpenTool) / nodeOpenMs],
  ['reopen a tool (compiled module cached)', inMs(ours.BM_ReopenTool).toFixed(2) + ' ms', nodeOpenFreshMs.toFixed(2) + ' ms',
    inMs(ours.BM_ReopenTool) / nodeOpenFreshMs],
  ['first open (compile, cache written)', inMs(ours.BM_FirstOpen).toFixed(2) + ' ms', nodeOpenFreshMs.toFixed(2) + ' ms',
    inMs(ours.BM_FirstOpen) / nodeOpenFreshMs],
  ['first open after an install', inMs(ours.BM_FirstOpenAfterInstall).toFixed(2) + ' ms', nodeOpenFreshMs.toFixed(2) + ' ms',
    inMs(ours.BM_FirstOpenAfterInstall) / nodeOpenFreshMs],
  ['install: compile into the cache', inMs(ours.BM_InstallCompileIntoCache).toFixed(2) + ' ms', nodeInstantiateMs.toFixed(2) + ' ms',
    inMs(ours.BM_InstallCompileIntoCache) / nodeInstantiateMs],
  ['compile + instantiate only', inMs(ours.BM_CompileAndInstantiate).toFixed(2) + ' ms', nodeInstantiateMs.toFixed(2) + ' ms',
    inMs(ours.BM_CompileAndInstantiate) / nodeInstantiateMs],
  ['one call round trip (worker thread)', inUs(ours.BM_CallRoundTrip).toFixed(1) + ' us', nodeCallUs.toFixed(1) + ' us',
    inUs(ours.BM_CallRoundTrip) / nodeCallUs],
  ['one call round trip (same thread)', inUs(ours.BM_DispatchOnly).toFixed(1) + ' us', nodeCallUs.toFixed(1) + ' us',
    inUs(ours.BM_DispatchOnly) / nodeCallUs],
];
console.log(`echo.wasm, ${wasm.length} bytes; node ${process.version}`);
console.log('measure'.padEnd(42) + 'nembra'.padStart(12) + 'node'.padStart(12) + 'ratio'.padStart(8));
for (const [name, a, b, ratio] of rows) {
  console.log(name.padEnd(42) + a.padStart(12) + b.padStart(12) + ratio.toFixed(1).padStart(8));
}
// The reopen goal in interleaved rounds: node's fresh open, then one bench_runtime process reopening the
// tool, seven times over; the figure to quote is the median of the rounds' ratios.
const rounds = [];
for (let r = 0; r < 7; ++r) {
  const nodeMs = await nodeOpenFresh();
  const run = JSON.parse(execFileSync(benchBinary, ['--benchmark_format=json', '--benchmark_filter=^BM_ReopenTool$',
    '--benchmark_min_time=0.5'], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] }));
  rounds.push({ ours: inMs(run.benchmarks[0]), node: nodeMs });
}
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];
console.log('reopen, interleaved rounds (nembra / node on fresh bytes): ' +
  rounds.map((r) => `${r.ours.toFixed(2)}/${r.node.toFixed(2)}`).join(' ') +
  `; median ratio ${median(rounds.map((r) => r.ours / r.node)).toFixed(2)}`);
// The call round trip in interleaved rounds: node's export call, then one process of each bench binary.
const benchCallUs = (binary) => inUs(JSON.parse(execFileSync(binary, ['--benchmark_format=json',
  '--benchmark_filter=^BM_CallRoundTrip$', '--benchmark_min_time=0.5'],
  { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] })).benchmarks[0]);
const callRounds = [];
for (let r = 0; r < 7; ++r) {
  const nodeUs = (await timeAsync(20000, () => roundTrip(instance.exports, ++n, 'ui.event', event))) * 1000;
  const round = { node: nodeUs, ours: benchCallUs(benchBinary) };
  if (baselineBinary) round.baseline = benchCallUs(baselineBinary);
  callRounds.push(round);
}
console.log('call round trip, interleaved rounds in us (nembra' + (baselineBinary ? ' / baseline' : '') + ' / node): ' +
  callRounds.map((r) => [r.ours, ...(baselineBinary ? [r.baseline] : []), r.node].map((v) => v.toFixed(1)).join('/'))
    .join(' '));
console.log(`call round trip medians: nembra ${median(callRounds.map((r) => r.ours)).toFixed(1)} us, ` +
  (baselineBinary ? `baseline ${median(callRounds.map((r) => r.baseline)).toFixed(1)} us, ` : '') +
  `node ${median(callRounds.map((r) => r.node)).toFixed(1)} us; median ratio to node ` +
  median(callRounds.map((r) => r.ours / r.node)).toFixed(2) +
  (baselineBinary ? `, baseline ${median(callRounds.map((r) => r.baseline / r.node)).toFixed(2)}` : ''));
console.log('nembra: one engine per tool, Cranelift-compiled up front (or taken from the compiled-module cache),');
console.log('fuel and epoch checks in the code, package checks included in "open"; node: V8 compiles lazily');
console.log('(Liftoff first), no metering. The reopen and first-open rows compare with node on bytes made unique');
console.log('per open (a custom section), so V8 reuses nothing between opens.');
