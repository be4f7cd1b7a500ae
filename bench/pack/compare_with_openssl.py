#!/usr/bin/env python3
"""Verifying the 25 MiB package beside `openssl dgst -sha256` on the same file, in interleaved rounds.

    python3 bench/pack/compare_with_openssl.py [build folder] [rounds]   (default: ./build, 15)

One bench_pack process runs the verifications and openssl `rounds` times in random interleaved order;
each round's ratio is ours over openssl's in that round, and the median ratio is the figure to quote.
"""
import json
import statistics
import subprocess
import sys
from pathlib import Path

OURS = {"BM_VerifyPackageWithHostTrust": "verify (bytes in memory)",
        "BM_VerifyInstalledPackage": "verify installed (files read)"}
PEER = "BM_OpensslDgstTool"


def main() -> None:
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build").resolve()
    rounds = int(sys.argv[2]) if len(sys.argv) > 2 else 15
    names = "|".join([*OURS, PEER])
    report = json.loads(subprocess.run(
        [str(build / "bench" / "pack" / "bench_pack"), f"--benchmark_filter=^({names})/",
         f"--benchmark_repetitions={rounds}", "--benchmark_enable_random_interleaving=true",
         "--benchmark_min_time=0.5", "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout)
    times: dict[str, list[float]] = {name: [] for name in [*OURS, PEER]}
    for b in report["benchmarks"]:
        name = b["run_name"].split("/")[0]
        if b.get("run_type") == "iteration" and name in times:
            times[name].append(b["real_time"])
    peer = times[PEER]
    print(f"openssl dgst -sha256: median {statistics.median(peer):.2f} ms over {len(peer)} rounds")
    for name, label in OURS.items():
        ratios = [ours / theirs for ours, theirs in zip(times[name], peer)]
        print(f"{label}: median {statistics.median(times[name]):.2f} ms, round ratios "
              + " ".join(f"{r:.2f}" for r in ratios)
              + f", median ratio {statistics.median(ratios):.2f} (target <= 1.0)")


if __name__ == "__main__":
    main()
