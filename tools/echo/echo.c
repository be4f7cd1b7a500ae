// Echo tool: answers every request with its kind and payload; `render` returns a small UI tree.
#include "nembra_tool.h"

// Answers a request with one JSON object that repeats its kind, then adds the fixed UI tree for
// `render` or, for other kinds, the request's own payload.
static const char kTree[] =
    "{\"type\":\"column\",\"key\":\"root\",\"props\":{},\"children\":["
    "{\"type\":\"text\",\"key\":\"title\",\"props\":{\"text\":\"Echo\"},\"children\":[]},"
    "{\"type\":\"button\",\"key\":\"go\",\"props\":{\"label\":\"Envoyer\"},\"children\":[]}]}";

NT_EXPORT("nembra_dispatch") nt_u64 nembra_dispatch(nt_u32 addr, nt_u32 len) {
    nt_request req = nt_read_request(addr, len);
    nt_buf data = nt_buf_new(64 + len);
    nt_put(&data, "{\"kind\":\"");
    nt_put_span(&data, req.kind);
    if (nt_span_eq(req.kind, "render")) {
        nt_put(&data, "\",\"tree\":");
        nt_put(&data, kTree);
    } else {
        nt_put(&data, "\",\"payload\":");
        // The payload goes in without quotes or escaping, so it has to be a JSON value already.
        nt_put_span(&data, req.payload);
    }
    nt_put(&data, "}");
    return nt_reply_ok(req.request_id, data.p, data.len);
}
