// Capabilities tool: asks the host for any capability and remembers the answer.
//   action.invoke {"capability": name, "request": payload, "n": number}: queues the capability request
//     with the id "00000000-0000-4000-8000-" + n as 12 hex digits; answers {"queued": import result}.
//   action.invoke {"last": 1}: answers {"last": the payload of the latest capability.result}.
//   capability.result: kept as the latest answer.
#include "nembra_tool.h"

static char last[262144 + 4096];
static nt_u32 last_len = 0;

static void hex12(char* out, nt_u64 v) {
    static const char hex[] = "0123456789abcdef";
    for (int i = 11; i >= 0; --i) {
        out[i] = hex[v & 15];
        v >>= 4;
    }
}

NT_EXPORT("nembra_dispatch") nt_u64 nembra_dispatch(nt_u32 addr, nt_u32 len) {
    nt_request req = nt_read_request(addr, len);
    if (nt_span_eq(req.kind, "capability.result")) {
        if (req.payload.len <= sizeof last) {
            memcpy(last, req.payload.p, req.payload.len);
            last_len = req.payload.len;
        }
        return nt_reply_ok(req.request_id, "{}", 2);
    }
    if (!nt_span_eq(req.kind, "action.invoke")) return nt_reply_ok(req.request_id, "{}", 2);
    if (nt_find_uint(req.payload, "last", 0)) {
        nt_buf data = nt_buf_new(16 + last_len);
        nt_put(&data, "{\"last\":");
        if (last_len)
            nt_put_span(&data, (nt_span){last, last_len});
        else
            nt_put(&data, "null");
        nt_put(&data, "}");
        return nt_reply_ok(req.request_id, data.p, data.len);
    }
    nt_span cap = nt_find_string(req.payload, "capability");
    nt_span body = nt_find(req.payload, "request");
    nt_buf b = nt_buf_new(128 + cap.len + body.len);
    nt_put(&b, "{\"request_id\":\"00000000-0000-4000-8000-");
    char id[12];
    hex12(id, nt_find_uint(req.payload, "n", 1));
    nt_put_span(&b, (nt_span){id, 12});
    nt_put(&b, "\",\"capability\":\"");
    nt_put_span(&b, cap);
    nt_put(&b, "\",\"payload\":");
    if (body.len)
        nt_put_span(&b, body);
    else
        nt_put(&b, "{}");
    nt_put(&b, "}");
    nt_i32 result = host_enqueue((nt_u32)(nt_size)b.p, b.len);
    nt_buf data = nt_buf_new(32);
    nt_put(&data, "{\"queued\":");
    nt_put_int(&data, result);
    nt_put(&data, "}");
    return nt_reply_ok(req.request_id, data.p, data.len);
}
