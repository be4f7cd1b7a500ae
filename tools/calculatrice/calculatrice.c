// Calculatrice: two numbers, four operations, in the window and as contract actions (the assistant's
// local example multiplies 25 by 48 through the `multiply` action).
#include "demo_kit.h"

enum { OP_ADD, OP_SUB, OP_MUL, OP_DIV };
// Indexed by the OP_ values, so the two lists must keep the same order.
static const char* const kSymbols[] = {" + ", " − ", " × ", " ÷ "};

static char a_text[64] = "25";
// Readers of a_text go by this byte count, not by a terminator. These statics hold the window's
// state from one dispatch to the next.
static nt_u32 a_len = 2;
static char b_text[64] = "48";
static nt_u32 b_len = 2;
static char result[256];
// Zero means that no operation has been run yet, and render then leaves the result out.
static nt_u32 result_len;
static int result_is_error;

// Returns 0 when there is no usable result. op must be one of the four OP_ values, since default
// divides.
static int compute(int op, double a, double b, double* out) {
    switch (op) {
    case OP_ADD:
        *out = a + b;
        break;
    case OP_SUB:
        *out = a - b;
        break;
    case OP_MUL:
        *out = a * b;
        break;
    default:
        // Negative zero compares equal too. *out stays unset here, so callers must not read it
        // after a 0.
        if (b == 0) return 0;
        *out = a / b;
    }
    // A NaN differs from itself, which the first test catches; the bounds drop infinities, such as
    // 1e200 × 1e200, and any size from 1e300 up.
    return *out == *out && *out < 1e300 && *out > -1e300;
}

// Text typed by the user: spaces ignored, a decimal comma accepted.
static int parse_user_number(const char* text, nt_u32 len, double* out) {
    char clean[64];
    nt_u32 n = 0;
    for (nt_u32 i = 0; i < len && n < sizeof clean; ++i) {
        char c = text[i];
        if (c == ' ') continue;
        // "1 234,5" becomes "1234.5". A comma is never a thousands mark: "1,234" reads as 1.234.
        clean[n++] = c == ',' ? '.' : c;
    }
    nt_span s = {clean, n};
    return n > 0 && dk_parse_number(s, out);
}

static void set_result(const char* text, nt_u32 len, int error) {
    if (len > sizeof result) len = sizeof result;
    memcpy(result, text, len);
    result_len = len;
    result_is_error = error;
}

static void run_operation(int op) {
    double a, b, r;
    if (!parse_user_number(a_text, a_len, &a) || !parse_user_number(b_text, b_len, &b)) {
        const char* msg = "Saisissez deux nombres valides.";
        set_result(msg, dk_len(msg), 1);
        return;
    }
    if (!compute(op, a, b, &r)) {
        const char* msg = op == OP_DIV ? "Division par zéro impossible." : "Résultat hors limites.";
        set_result(msg, dk_len(msg), 1);
        return;
    }
    nt_buf line = nt_buf_new(128);
    // The operands are printed from the parsed numbers, not the typed text, so the line shows what
    // was computed.
    dk_put_number(&line, a);
    nt_put(&line, kSymbols[op]);
    dk_put_number(&line, b);
    nt_put(&line, " = ");
    dk_put_number(&line, r);
    set_result(line.p, line.len, 0);
}

// The key given here comes back as node_key in ui_event, so "a" and "b" must match there. Label
// and value go through the JSON string writer because typed text may hold quotes.
static void put_input(nt_buf* b, const char* key, const char* label, const char* value, nt_u32 len) {
    nt_buf p = nt_buf_new(128);
    nt_put(&p, "{\"input_type\":\"text\",\"label\":");
    nt_put_json_string(&p, label, dk_len(label));
    nt_put(&p, ",\"placeholder\":\"0\",\"value\":");
    nt_put_json_string(&p, value, len);
    nt_put(&p, "}");
    dk_leaf(b, "input", key, p.p, p.len);
}

// Builds the JSON tree piece by piece: dk_comma goes between siblings only, and each dk_open needs
// its dk_close in nesting order.
static nt_u64 render(nt_span rid) {
    nt_buf t = nt_buf_new(2048);
    dk_open(&t, "column", "root", DK_LIT("{\"gap\":12}"));
    dk_heading(&t, "titre", "Calculatrice", 1);
    dk_comma(&t);
    const char* intro = "Saisissez deux nombres puis choisissez une opération.";
    dk_text(&t, "intro", intro, dk_len(intro));
    dk_comma(&t);
    dk_open(&t, "row", "nombres", DK_LIT("{\"gap\":12}"));
    put_input(&t, "a", "Premier nombre", a_text, a_len);
    dk_comma(&t);
    put_input(&t, "b", "Second nombre", b_text, b_len);
    dk_close(&t);
    dk_comma(&t);
    dk_open(&t, "toolbar", "operations", DK_LIT("{\"label\":\"Opérations\"}"));
    dk_button(&t, "add", "+ Additionner", 0);
    dk_comma(&t);
    dk_button(&t, "subtract", "− Soustraire", 0);
    dk_comma(&t);
    dk_button(&t, "multiply", "× Multiplier", 0);
    dk_comma(&t);
    dk_button(&t, "divide", "÷ Diviser", 0);
    dk_close(&t);
    // The comma sits inside the test, so that none trails the toolbar when there is no result.
    if (result_len) {
        dk_comma(&t);
        if (result_is_error) {
            dk_alert(&t, "resultat", "error", result, result_len);
        } else {
            dk_open(&t, "card", "resultat", DK_LIT("{\"title\":\"Résultat\"}"));
            dk_text(&t, "resultat-texte", result, result_len);
            dk_close(&t);
        }
    }
    dk_close(&t);
    return nt_reply_ok(rid, t.p, t.len);
}

// Serves both button keys and action ids, so a renamed operation must change in render too.
// Anything else gives -1.
static int op_of(nt_span name) {
    if (nt_span_eq(name, "add")) return OP_ADD;
    if (nt_span_eq(name, "subtract")) return OP_SUB;
    if (nt_span_eq(name, "multiply")) return OP_MUL;
    if (nt_span_eq(name, "divide")) return OP_DIV;
    return -1;
}

static nt_u64 ui_event(nt_span rid, nt_span payload) {
    nt_span key = dk_string_content(dk_member(payload, "node_key"));
    nt_span value = dk_string_content(dk_member(payload, "value"));
    // An "a" event without a value falls to the last branch, where op_of gives -1, so the old text
    // stays.
    if (nt_span_eq(key, "a") && value.p) {
        a_len = dk_unescape(value, a_text, sizeof a_text);
    } else if (nt_span_eq(key, "b") && value.p) {
        b_len = dk_unescape(value, b_text, sizeof b_text);
    } else {
        int op = op_of(key);
        if (op >= 0) run_operation(op);
    }
    return dk_ok_empty(rid);
}

// Works on locals and leaves the window's fields and result alone. Unlike typed text, the fields
// go straight to dk_parse_number, with no comma or space handling here. multiply with 25 and 48
// gives a result of 1200.
static nt_u64 invoke(nt_span rid, nt_span payload) {
    int op = op_of(dk_string_content(dk_member(payload, "action_id")));
    nt_span input = dk_member(payload, "input");
    double a, b, r;
    if (op < 0) return nt_reply_error(rid, "UNKNOWN_ACTION", "Action inconnue.");
    if (!dk_parse_number(dk_member(input, "a"), &a) || !dk_parse_number(dk_member(input, "b"), &b))
        return nt_reply_error(rid, "INVALID_INPUT", "Les champs a et b doivent être des nombres.");
    if (!compute(op, a, b, &r))
        return nt_reply_error(rid, "INVALID_INPUT",
                              op == OP_DIV ? "Division par zéro impossible." : "Résultat hors limites.");
    nt_buf data = nt_buf_new(64);
    nt_put(&data, "{\"result\":");
    dk_put_number(&data, r);
    nt_put(&data, "}");
    return nt_reply_ok(rid, data.p, data.len);
}

NT_EXPORT("nembra_dispatch") nt_u64 nembra_dispatch(nt_u32 addr, nt_u32 len) {
    nt_request req = nt_read_request(addr, len);
    if (nt_span_eq(req.kind, "render")) return render(req.request_id);
    if (nt_span_eq(req.kind, "ui.event")) return ui_event(req.request_id, req.payload);
    if (nt_span_eq(req.kind, "action.invoke")) return invoke(req.request_id, req.payload);
    return dk_ok_empty(req.request_id);
}
