// Session test tool: a counter, a text field echoed back, a storage.read or file.pick request on demand and
// the outcome of its capability result, and a switch to an invalid UI tree. Its state lives between calls.
#include "nembra_tool.h"

static nt_u32 count;
static int broken;
static char typed[256];
// Neither typed nor outcome ends in a null byte, so each must be read together with its length.
// The starting outcome_len of 6 is the byte length of the starting text.
static nt_u32 typed_len;
static char outcome[64] = "aucune";
static nt_u32 outcome_len = 6;
static nt_u32 next_request = 1;

// Copies at most cap bytes and drops the rest, so a 300-byte value sent to typed keeps its first
// 256. An empty span sets the length to 0, which clears the field without touching its old bytes.
static void copy_to(char* dst, nt_u32* dst_len, nt_u32 cap, nt_span s) {
    nt_u32 n = s.len < cap ? s.len : cap;
    memcpy(dst, s.p, n);
    *dst_len = n;
}

static nt_u64 render(nt_span rid) {
    // Nothing sets broken back to 0, so once the "break" button is pressed each later render gives
    // this reply.
    if (broken) return nt_reply_ok(rid, "{\"type\":\"nothing\"}", 18);
    nt_buf b = nt_buf_new(1024);
    nt_put(&b, "{\"type\":\"column\",\"key\":\"root\",\"props\":{},\"children\":[");
    nt_put(&b, "{\"type\":\"heading\",\"key\":\"title\",\"props\":{\"text\":\"Session\",\"level\":1},"
               "\"children\":[]},");
    nt_put(&b, "{\"type\":\"text\",\"key\":\"count\",\"props\":{\"text\":\"Compteur : ");
    nt_put_uint(&b, count);
    nt_put(&b, "\"},\"children\":[]},");
    nt_put(&b, "{\"type\":\"input\",\"key\":\"name\",\"props\":{\"label\":\"Nom\",\"value\":");
    nt_put_json_string(&b, typed, typed_len);
    nt_put(&b, "},\"children\":[]},");
    nt_put(&b, "{\"type\":\"text\",\"key\":\"echo\",\"props\":{\"text\":");
    // The memcpy below bypasses nt_put, so this size has to cover the worst case: 8 bytes of label
    // plus 256 of typed make 264.
    nt_buf t = nt_buf_new(300);
    nt_put(&t, "Texte : ");
    memcpy(t.p + t.len, typed, typed_len);
    t.len += typed_len;
    nt_put_json_string(&b, t.p, t.len);
    nt_put(&b, "},\"children\":[]},");
    nt_put(&b, "{\"type\":\"text\",\"key\":\"cap\",\"props\":{\"text\":");
    // Sized in bytes, not letters: the accent makes the label 12 bytes, and with a full 64-byte
    // outcome that is 76.
    nt_buf o = nt_buf_new(100);
    nt_put(&o, "Capacité : ");
    memcpy(o.p + o.len, outcome, outcome_len);
    o.len += outcome_len;
    nt_put_json_string(&b, o.p, o.len);
    nt_put(&b, "},\"children\":[]},");
    nt_put(&b, "{\"type\":\"row\",\"key\":\"buttons\",\"props\":{},\"children\":[");
    nt_put(&b, "{\"type\":\"button\",\"key\":\"inc\",\"props\":{\"text\":\"Ajouter\"},\"children\":[]},");
    nt_put(&b, "{\"type\":\"button\",\"key\":\"ask\",\"props\":{\"text\":\"Lire\"},\"children\":[]},");
    nt_put(&b, "{\"type\":\"button\",\"key\":\"pick\",\"props\":{\"text\":\"Choisir\"},\"children\":[]},");
    // The closing run ends the last button, then the row, then the root column.
    nt_put(&b, "{\"type\":\"button\",\"key\":\"break\",\"props\":{\"text\":\"Casser\"},\"children\":[]}]}]}");
    return nt_reply_ok(rid, b.p, b.len);
}

static nt_u64 ui_event(nt_span rid, nt_span payload) {
    nt_span key = nt_find_string(payload, "node_key");
    if (nt_span_eq(key, "inc"))
        count++;
    else if (nt_span_eq(key, "break"))
        broken = 1;
    else if (nt_span_eq(key, "name"))
        copy_to(typed, &typed_len, sizeof typed, nt_find_string(payload, "value"));
    else if (nt_span_eq(key, "ask") || nt_span_eq(key, "pick")) {
        nt_buf b = nt_buf_new(200);
        nt_put(&b, "{\"request_id\":\"00000000-0000-4000-8000-");
        static const char hex[] = "0123456789abcdef";
        for (int i = 11; i >= 0; --i) {
            char c = hex[(next_request >> (i * 4)) & 15];
            b.p[b.len++] = c;
        }
        // The number moves on before the host answers, so a refused request still uses one up.
        next_request++;
        if (nt_span_eq(key, "ask"))
            nt_put(&b, "\",\"capability\":\"storage.read\",\"payload\":{\"key\":\"note\"}}");
        else
            nt_put(&b, "\",\"capability\":\"file.pick\",\"payload\":{}}");
        // Any non-zero result counts as a refusal and becomes an error reply; the outcome text
        // changes later, when capability_result runs.
        if (host_enqueue((nt_u32)(nt_size)b.p, b.len) != 0) return nt_reply_error(rid, "REFUSED", "refused");
    }
    // Keys that match no branch also end here and change nothing.
    return nt_reply_ok(rid, "{}", 2);
}

static nt_u64 capability_result(nt_span rid, nt_span payload) {
    // This is the raw JSON value, so a missing member or anything other than the bare word true
    // takes the failure branch.
    nt_span ok = nt_find(payload, "ok");
    if (nt_span_eq(ok, "true")) {
        // The length counts bytes: eight letters, one of which takes two bytes in UTF-8.
        nt_span granted = {"accordée", 9};
        copy_to(outcome, &outcome_len, sizeof outcome, granted);
    } else {
        copy_to(outcome, &outcome_len, sizeof outcome, nt_find_string(payload, "code"));
    }
    return nt_reply_ok(rid, "{}", 2);
}

NT_EXPORT("nembra_dispatch") nt_u64 nembra_dispatch(nt_u32 addr, nt_u32 len) {
    nt_request req = nt_read_request(addr, len);
    if (nt_span_eq(req.kind, "render")) return render(req.request_id);
    if (nt_span_eq(req.kind, "ui.event")) return ui_event(req.request_id, req.payload);
    if (nt_span_eq(req.kind, "capability.result")) return capability_result(req.request_id, req.payload);
    // Reports the counter without changing it, so a test can read the effect of earlier "inc"
    // events.
    if (nt_span_eq(req.kind, "action.invoke")) {
        nt_buf d = nt_buf_new(64);
        nt_put(&d, "{\"b\":1,\"a\":");
        nt_put_uint(&d, count);
        nt_put(&d, "}");
        return nt_reply_ok(req.request_id, d.p, d.len);
    }
    // Other kinds get an empty success rather than an error.
    return nt_reply_ok(req.request_id, "{}", 2);
}
