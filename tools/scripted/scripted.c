// Scripted guest: the request payload's "script" member picks a behaviour, hostile ones included, so that
// tests can drive every failure path of the host with one module.
#include "nembra_tool.h"

enum { ALLOC_NORMAL, ALLOC_WRAP, ALLOC_END, ALLOC_PAST_END };
static int alloc_mode = ALLOC_NORMAL;

NT_EXPORT("nembra_alloc") nt_u32 nembra_alloc(nt_u32 len) {
    switch (alloc_mode) {
    case ALLOC_WRAP:
        return 0xfffffff0u;
    case ALLOC_END:
        return nt_memory_bytes() - len;
    case ALLOC_PAST_END:
        return nt_memory_bytes() - len + 1;
    default:
        // A gap before every request block leaves room for a reply that ends exactly where it starts.
        nt_alloc(65536);
        return (nt_u32)(nt_size)nt_alloc(len);
    }
}

NT_EXPORT("nembra_dealloc") void nembra_dealloc(nt_u32 addr, nt_u32 len) {
    (void)addr;
    (void)len;
}

static volatile nt_u32 sink;

static nt_u32 recurse(nt_u32 n) {
    volatile char frame[256];
    frame[n & 255] = (char)n;
    if (sink == 0xdeadbeefu) return 0;
    return recurse(n + 1) + frame[0];
}

static void hex12(char* out, nt_u64 v) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 11; i >= 0; --i) {
        out[i] = hex[v & 15];
        v >>= 4;
    }
}

static nt_u64 reply_data(nt_span rid, nt_buf* data) {
    return nt_reply_ok(rid, data->p, data->len);
}

static nt_u64 caps(nt_span rid, nt_span payload) {
    nt_u32 n = nt_find_uint(payload, "n", 1);
    nt_u32 start = nt_find_uint(payload, "start", 1);
    nt_span cap = nt_find_string(payload, "cap");
    if (!cap.len) {
        cap.p = "file.read";
        cap.len = 9;
    }
    nt_u32 accepted = 0, refused = 0;
    for (nt_u32 i = 0; i < n; ++i) {
        nt_buf b = nt_buf_new(160);
        nt_put(&b, "{\"request_id\":\"00000000-0000-4000-8000-");
        char id[12];
        hex12(id, (nt_u64)start + i);
        nt_put_span(&b, (nt_span){id, 12});
        nt_put(&b, "\",\"capability\":\"");
        nt_put_span(&b, cap);
        nt_put(&b, "\",\"payload\":{\"handle\":\"h\"}}");
        if (host_enqueue((nt_u32)(nt_size)b.p, b.len) == 0)
            ++accepted;
        else
            ++refused;
    }
    nt_buf data = nt_buf_new(64);
    nt_put(&data, "{\"accepted\":");
    nt_put_uint(&data, accepted);
    nt_put(&data, ",\"refused\":");
    nt_put_uint(&data, refused);
    nt_put(&data, "}");
    return reply_data(rid, &data);
}

// Queues the raw text of payload.request, optionally moved to the very end of memory or with its length
// changed, and answers with the import's result.
static nt_u64 enqueue(nt_span rid, nt_span payload) {
    nt_span text = nt_find(payload, "request");
    nt_u32 addr = (nt_u32)(nt_size)text.p;
    nt_u32 len = text.len;
    if (nt_find_uint(payload, "at_end", 0)) {
        nt_u32 end = nt_memory_bytes();
        memmove((void*)(nt_size)(end - len), text.p, len);
        addr = end - len;
    }
    len = nt_find_uint(payload, "length", len);
    len += nt_find_uint(payload, "extra", 0);
    nt_i32 result = host_enqueue(addr, len);
    nt_buf data = nt_buf_new(32);
    nt_put(&data, "{\"result\":");
    nt_put_int(&data, result);
    nt_put(&data, "}");
    return reply_data(rid, &data);
}

static nt_u64 place_reply(nt_span rid, nt_u32 at) {
    nt_buf data = nt_buf_new(32);
    nt_put(&data, "{\"placed\":true}");
    nt_u64 packed = reply_data(rid, &data);
    nt_u32 from = (nt_u32)(packed >> 32), len = (nt_u32)packed;
    nt_reserve_to(at + len);
    memmove((void*)(nt_size)at, (const void*)(nt_size)from, len);
    return nt_pack(at, len);
}

NT_EXPORT("nembra_dispatch") nt_u64 nembra_dispatch(nt_u32 addr, nt_u32 len) {
    nt_request req = nt_read_request(addr, len);
    nt_span script = nt_find_string(req.payload, "script");
    nt_span rid = req.request_id;

    if (nt_span_eq(script, "loop")) {
        // "announce": queue one request first, so that a test can see the loop has begun.
        if (nt_find_uint(req.payload, "announce", 0)) {
            static const char kAnnounce[] = "{\"request_id\":\"00000000-0000-4000-8000-00000000a000\","
                                            "\"capability\":\"file.read\",\"payload\":{}}";
            host_enqueue((nt_u32)(nt_size)kAnnounce, sizeof kAnnounce - 1);
        }
        for (;;)
            sink = sink + 1;
    }
    if (nt_span_eq(script, "gate")) {
        // Queues one request, then retries it until the host forgets its id (remove_pending_request): the
        // call lasts exactly as long as the test wants. The padding makes each retry cost the host far more
        // time than the guest spends fuel, so the fuel lasts for seconds of waiting.
        nt_buf b = nt_buf_new(4200);
        nt_put(&b, "{\"request_id\":\"00000000-0000-4000-8000-00000000b000\",\"capability\":\"file.read\","
                   "\"payload\":{\"pad\":\"");
        for (int i = 0; i < 4000; ++i)
            nt_put(&b, "x");
        nt_put(&b, "\"}}");
        if (host_enqueue((nt_u32)(nt_size)b.p, b.len) != 0) return nt_reply_error(rid, "GATE", "refused");
        while (host_enqueue((nt_u32)(nt_size)b.p, b.len) != 0) {
        }
        return nt_reply_ok(rid, "{\"gated\":true}", 14);
    }
    if (nt_span_eq(script, "burn")) {
        nt_u32 n = nt_find_uint(req.payload, "n", 0xffffffffu);
        for (nt_u32 i = 0; i < n; ++i)
            sink = sink + i;
        return nt_reply_ok(rid, "{\"burnt\":true}", 14);
    }
    if (nt_span_eq(script, "unreachable")) __builtin_trap();
    if (nt_span_eq(script, "oob_read")) return *(volatile nt_u64*)(nt_size)0xfffffff0u;
    if (nt_span_eq(script, "recurse")) return recurse(0);
    if (nt_span_eq(script, "wrong_id")) {
        nt_span other = {"00000000-0000-4000-8000-ffffffffffff", 36};
        return nt_reply_ok(other, "{}", 2);
    }
    if (nt_span_eq(script, "empty")) return 0;
    if (nt_span_eq(script, "huge")) {
        char* p = nt_alloc(1048577);
        return p ? nt_pack((nt_u32)(nt_size)p, 1048577) : 0;
    }
    if (nt_span_eq(script, "oob")) return nt_pack(nt_memory_bytes() - 8, 16);
    if (nt_span_eq(script, "overlap")) return nt_pack(addr + 1, len);
    if (nt_span_eq(script, "contain")) return nt_pack(addr - 1, len + 2);
    if (nt_span_eq(script, "after")) return place_reply(rid, addr + len);
    if (nt_span_eq(script, "before")) {
        nt_buf data = nt_buf_new(32);
        nt_put(&data, "{\"placed\":true}");
        nt_u64 packed = reply_data(rid, &data);
        nt_u32 rlen = (nt_u32)packed;
        memmove((void*)(nt_size)(addr - rlen), (const void*)(nt_size)(packed >> 32), rlen);
        return nt_pack(addr - rlen, rlen);
    }
    if (nt_span_eq(script, "ok_false")) return nt_reply_error(rid, "BROKEN", "it \"broke\"");
    if (nt_span_eq(script, "ok_false_bare")) {
        nt_buf b = nt_buf_new(96);
        nt_put(&b, "{\"v\":1,\"request_id\":\"");
        nt_put_span(&b, rid);
        nt_put(&b, "\",\"ok\":false}");
        return nt_pack_buf(&b);
    }
    if (nt_span_eq(script, "bad_json")) {
        nt_buf b = nt_buf_new(16);
        nt_put(&b, "{not json");
        return nt_pack_buf(&b);
    }
    if (nt_span_eq(script, "caps")) return caps(rid, req.payload);
    if (nt_span_eq(script, "enqueue")) return enqueue(rid, req.payload);
    if (nt_span_eq(script, "grow")) {
        nt_u32 pages = nt_find_uint(req.payload, "pages", 1);
        long long grown = (long long)(int)__builtin_wasm_memory_grow(0, pages);
        nt_buf data = nt_buf_new(64);
        nt_put(&data, "{\"grow\":");
        nt_put_int(&data, grown);
        nt_put(&data, ",\"pages\":");
        nt_put_uint(&data, __builtin_wasm_memory_size(0));
        nt_put(&data, "}");
        return reply_data(rid, &data);
    }
    if (nt_span_eq(script, "set_alloc")) {
        nt_span mode = nt_find_string(req.payload, "mode");
        alloc_mode = nt_span_eq(mode, "wrap")       ? ALLOC_WRAP
                     : nt_span_eq(mode, "end")      ? ALLOC_END
                     : nt_span_eq(mode, "past_end") ? ALLOC_PAST_END
                                                    : ALLOC_NORMAL;
        // Room past the heap, so that a block placed at the end of memory is clear of the replies.
        if (alloc_mode == ALLOC_END || alloc_mode == ALLOC_PAST_END) __builtin_wasm_memory_grow(0, 4);
        return nt_reply_ok(rid, "{}", 2);
    }
    nt_buf data = nt_buf_new(64 + req.kind.len);
    nt_put(&data, "{\"kind\":\"");
    nt_put_span(&data, req.kind);
    nt_put(&data, "\"}");
    return reply_data(rid, &data);
}
