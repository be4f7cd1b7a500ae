// Formateur de texte: opens a text file (file.pick, file.read), tidies it (trailing spaces, blank lines,
// tabs, final line feed, letter case) and saves the result (file.save).
#include "demo_kit.h"

// Files are shown and saved whole, and a saved file travels as base64 inside one message of at most
// 1 MiB: 512 KiB of text keeps both well inside that.
#define TEXT_CAP (512u * 1024u)
// Two full chunks fill `text`. request_chunk repeats this number in its JSON, so both must change
// together.
#define CHUNK 262144u
// Holds the text without a final zero; `text_len` alone marks its end.
static char text[TEXT_CAP];
static nt_u32 text_len;
static unsigned char chunk[CHUNK];
static char handle[65];
static char file_name[256] = "texte-formate.txt";
// Byte length of the default name above; it must follow if that name changes.
static nt_u32 file_name_len = 17;
static nt_u64 file_size;
static char pending_id[37];
// One file operation at a time: on_result uses this value to know which request an answer belongs
// to.
static enum { IDLE, PICKING, READING, SAVING } pending;
static const char* status = "Ouvrez un fichier texte, ou collez votre texte ci-dessous.";
static const char* severity = "info";

// Settings for format_text, except `crlf`: formatted text keeps plain LF, and request_save adds
// the CR when the file is written.
typedef struct {
    int trim, collapse, tabs, final_newline, crlf;
    int letter_case; // 0 unchanged, 1 upper, 2 lower
} options;
// Values follow the order of the fields: trimming, collapsing and the final line feed start on;
// tabs, CR LF and letter case start off.
static options opts = {1, 1, 0, 1, 0, 0};

// Leaves the text as it is, so work survives a refused or failed operation.
static void fail(const char* message) {
    pending = IDLE;
    status = message;
    severity = "error";
}

// Upper or lower case for ASCII and the Latin-1 letters (U+00C0 to U+00FE, without × and ÷).
static void change_case(char* s, nt_u32 n, int upper) {
    // Works in place because the supported letters keep their byte length: é (C3 A9) becomes É (C3
    // 89).
    for (nt_u32 i = 0; i < n; ++i) {
        // Unsigned, so that bytes from 0x80 up compare as positive numbers where char is signed.
        unsigned char c = (unsigned char)s[i];
        if (upper && c >= 'a' && c <= 'z')
            s[i] = (char)(c - 32);
        else if (!upper && c >= 'A' && c <= 'Z')
            s[i] = (char)(c + 32);
        else if (c == 0xC3 && i + 1 < n) {
            // Second byte of a Latin-1 letter; the two cases lie 0x20 apart. ß (9F) and ÿ (BF)
            // fall outside both ranges and stay unchanged, as their other case is not in this
            // block.
            unsigned char d = (unsigned char)s[i + 1];
            if (upper && d >= 0xA0 && d <= 0xBE && d != 0xB7)
                s[i + 1] = (char)(d - 0x20);
            else if (!upper && d >= 0x80 && d <= 0x9E && d != 0x97)
                s[i + 1] = (char)(d + 0x20);
            // Steps over the second byte, which has been dealt with.
            ++i;
        }
    }
}

// Formats `in` into `out` (capacity `cap`); returns the length, or cap + 1 when the result does not fit.
static nt_u32 format_text(const char* in, nt_u32 n, char* out, nt_u32 cap, options o) {
    // Bytes written so far. It is checked against `cap` before a byte is stored, so `cap + 1` can
    // be returned only as the sign of a lack of room.
    nt_u32 w = 0;
    int blank_run = 0;
    // Becomes 1 at the first line with content; until then, collapsing drops blank lines
    // altogether, so the text does not open with them.
    int any_line = 0;
    nt_u32 i = 0;
    while (i < n) {
        nt_u32 start = i;
        while (i < n && in[i] != '\n')
            ++i;
        nt_u32 end = i;
        // False only for a last line that lacks its line feed.
        int had_newline = i < n;
        if (had_newline) ++i;
        // Drops the CR of a CR LF ending, so output lines end with a plain LF whatever the input
        // used.
        if (end > start && in[end - 1] == '\r') --end;
        // Where this line begins in the output: trimming stops here instead of eating into the
        // line before.
        nt_u32 line_start = w;
        for (nt_u32 k = start; k < end; ++k) {
            if (o.tabs && in[k] == '\t') {
                // A tab becomes four spaces wherever it stands; it is not aligned to a column.
                for (int s = 0; s < 4; ++s) {
                    if (w >= cap) return cap + 1;
                    out[w++] = ' ';
                }
            } else {
                if (w >= cap) return cap + 1;
                out[w++] = in[k];
            }
        }
        // Comes after the tabs are replaced, so spaces made from a trailing tab go too. Without
        // trimming, a line of spaces is not empty and does not count as blank below.
        if (o.trim)
            while (w > line_start && (out[w - 1] == ' ' || out[w - 1] == '\t'))
                --w;
        int blank = w == line_start;
        if (blank) {
            ++blank_run;
            // Keeps the first blank line of a run and skips the rest: "a\n\n\nb\n" becomes
            // "a\n\nb\n". Nothing has to be undone, as a blank line has written no bytes.
            if (o.collapse && (blank_run > 1 || !any_line)) continue;
        } else {
            blank_run = 0;
            any_line = 1;
        }
        // With the final line feed asked for, a last line that lacked one gets it here.
        if (had_newline || o.final_newline) {
            if (w + 1 > cap) return cap + 1;
            out[w++] = '\n';
        }
    }
    // The loop keeps one blank line even at the end of the text; this removes it: "a\n\n" becomes
    // "a\n".
    if (o.collapse)
        while (w >= 2 && out[w - 1] == '\n' && out[w - 2] == '\n')
            --w;
    // Removes every line feed at the end, including those of the input, even when blank lines are
    // not collapsed: "a\n\n" becomes "a".
    if (!o.final_newline)
        while (w > 0 && out[w - 1] == '\n')
            --w;
    if (o.letter_case) change_case(out, w, o.letter_case == 1);
    return w;
}

// A final line feed closes the last line rather than opening another: "a\nb" and "a\nb\n" both
// count 2, and an empty text counts 0.
static nt_u32 count_lines(const char* s, nt_u32 n) {
    if (!n) return 0;
    nt_u32 lines = 1;
    for (nt_u32 i = 0; i + 1 < n; ++i)
        if (s[i] == '\n') ++lines;
    return lines;
}

// The length received so far is also the offset of the next piece, so on_result must add a chunk
// to `text_len` before calling this.
static void request_chunk(void) {
    nt_buf p = nt_buf_new(160);
    nt_put(&p, "{\"handle\":\"");
    nt_put(&p, handle);
    nt_put(&p, "\",\"length\":262144,\"offset\":");
    nt_put_uint(&p, text_len);
    nt_put(&p, "}");
    if (dk_request("file.read", p.p, p.len, pending_id) == 0)
        pending = READING;
    else
        fail("Lecture refusée par l’hôte.");
}

static void request_save(void) {
    // Saved files end their lines with LF unless CR LF is asked for.
    nt_u32 extra = 0;
    // Counts the CRs to add, so the size is exact before anything is allocated: "a\nb\n" has 4
    // bytes and needs 6.
    if (opts.crlf)
        for (nt_u32 i = 0; i < text_len; ++i)
            if (text[i] == '\n') ++extra;
    nt_u32 n = text_len + extra;
    unsigned char* bytes = nt_alloc(n + 1);
    char* b64 = nt_alloc(dk_base64_encoded_len(n) + 1);
    if (!bytes || !b64) return fail("Mémoire insuffisante.");
    nt_u32 w = 0;
    for (nt_u32 i = 0; i < text_len; ++i) {
        if (opts.crlf && text[i] == '\n') bytes[w++] = '\r';
        bytes[w++] = (unsigned char)text[i];
    }
    dk_base64_encode(bytes, n, b64);
    nt_buf p = nt_buf_new(dk_base64_encoded_len(n) + 320);
    nt_put(&p, "{\"data_base64\":\"");
    // Base64 contains no character that JSON escapes, so it goes in as it is; the file name below
    // may, and is escaped.
    nt_span s = {b64, dk_base64_encoded_len(n)};
    nt_put_span(&p, s);
    nt_put(&p, "\",\"name\":");
    nt_put_json_string(&p, file_name, file_name_len);
    nt_put(&p, "}");
    if (dk_request("file.save", p.p, p.len, pending_id) == 0) {
        pending = SAVING;
        status = "Enregistrement…";
        severity = "info";
    } else {
        fail("Enregistrement refusé par l’hôte.");
    }
}

static void on_result(nt_span payload) {
    nt_span data;
    if (pending == IDLE) return;
    dk_result result = dk_capability_result(payload, pending_id, &data);
    if (result == DK_RESULT_OTHER) return;
    if (result == DK_RESULT_FAILED) {
        nt_span code = data;
        if (nt_span_eq(code, "CANCELLED")) {
            pending = IDLE;
            status = "Opération annulée.";
            severity = "info";
        } else if (nt_span_eq(code, "QUOTA")) {
            fail("Fichier trop volumineux.");
        } else if (nt_span_eq(code, "PERMISSION")) {
            fail("Accès au fichier refusé.");
        } else {
            fail("L’opération sur le fichier a échoué.");
        }
        return;
    }
    if (pending == PICKING) {
        nt_span h = dk_string_content(dk_member(data, "handle"));
        nt_span name = dk_string_content(dk_member(data, "name"));
        double size = 0;
        if (h.len != 64 || !dk_parse_number(dk_member(data, "size"), &size))
            return fail("Réponse de l’hôte invalide.");
        // Compared while still a double, before the conversion to an integer. The bytes actually
        // received are checked again with each chunk.
        if (size > TEXT_CAP) return fail("Fichier trop volumineux : 512 Ko au plus.");
        memcpy(handle, h.p, 64);
        handle[64] = 0;
        // Without a name in the answer, the previous one stays and is used for saving.
        if (name.p) file_name_len = dk_unescape(name, file_name, sizeof file_name);
        file_size = (nt_u64)size;
        // Drops the old text and makes the first read start at offset 0.
        text_len = 0;
        status = "Lecture du fichier…";
        severity = "info";
        // Nothing to read, so the operation ends here without asking the host.
        if (file_size == 0) {
            pending = IDLE;
            status = "Fichier vide.";
            return;
        }
        request_chunk();
        return;
    }
    if (pending == READING) {
        nt_span b64 = dk_string_content(dk_member(data, "data_base64"));
        nt_u32 n = 0;
        if (!b64.p || !dk_base64_decode(b64, chunk, CHUNK, &n)) return fail("Réponse de l’hôte invalide.");
        // Checked before the copy, since the announced size may differ from what arrives.
        if (text_len + n > TEXT_CAP) return fail("Fichier trop volumineux : 512 Ko au plus.");
        memcpy(text + text_len, chunk, n);
        text_len += n;
        // An empty chunk counts as the end, or the same offset would be asked for forever.
        if (!dk_is_true(dk_member(data, "eof")) && n > 0) return request_chunk();
        pending = IDLE;
        // Checked on the whole text, not chunk by chunk, because a character can be split between
        // two chunks.
        if (!dk_valid_utf8((const unsigned char*)text, text_len)) {
            text_len = 0;
            return fail("Ce fichier n’est pas un texte UTF-8.");
        }
        status = "Fichier chargé. Choisissez les options puis « Formater ».";
        severity = "info";
        return;
    }
    // Picking and reading have returned above, so this is the answer to a save.
    pending = IDLE;
    status = "Fichier enregistré.";
    severity = "success";
}

// `key` is the name that ui_event later receives as `node_key`, so both places must use the same
// word.
static void put_checkbox(nt_buf* t, const char* key, const char* label, int checked) {
    nt_buf p = nt_buf_new(128);
    nt_put(&p, "{\"checked\":");
    nt_put(&p, checked ? "true" : "false");
    nt_put(&p, ",\"label\":");
    nt_put_json_string(&p, label, dk_len(label));
    nt_put(&p, "}");
    dk_leaf(t, "checkbox", key, p.p, p.len);
}

static nt_u64 render(nt_span rid) {
    nt_buf t = nt_buf_new(4096 + text_len * 2);
    dk_open(&t, "column", "root", DK_LIT("{\"gap\":12}"));
    dk_heading(&t, "titre", "Formateur de texte", 1);
    dk_comma(&t);
    dk_open(&t, "row", "fichier", DK_LIT("{\"gap\":8}"));
    dk_button(&t, "ouvrir", "Ouvrir un fichier…", pending != IDLE);
    dk_comma(&t);
    dk_button(&t, "formater", "Formater", pending != IDLE || text_len == 0);
    dk_comma(&t);
    dk_button(&t, "enregistrer", "Enregistrer sous…", pending != IDLE || text_len == 0);
    dk_close(&t);
    dk_comma(&t);
    dk_open(&t, "card", "options", DK_LIT("{\"title\":\"Options\"}"));
    put_checkbox(&t, "trim", "Supprimer les espaces en fin de ligne", opts.trim);
    dk_comma(&t);
    put_checkbox(&t, "collapse", "Réduire les lignes vides successives", opts.collapse);
    dk_comma(&t);
    put_checkbox(&t, "tabs", "Remplacer les tabulations par quatre espaces", opts.tabs);
    dk_comma(&t);
    put_checkbox(&t, "final", "Terminer par un saut de ligne", opts.final_newline);
    dk_comma(&t);
    put_checkbox(&t, "crlf", "Enregistrer avec des fins de ligne CR LF", opts.crlf);
    dk_comma(&t);
    nt_buf s = nt_buf_new(256);
    nt_put(&s, "{\"label\":\"Casse\",\"options\":[{\"label\":\"Inchangée\",\"value\":\"inchangee\"},"
               "{\"label\":\"MAJUSCULES\",\"value\":\"majuscules\"},{\"label\":\"minuscules\",\"value\":"
               "\"minuscules\"}],"
               "\"value\":\"");
    nt_put(&s, opts.letter_case == 1 ? "majuscules" : opts.letter_case == 2 ? "minuscules" : "inchangee");
    nt_put(&s, "\"}");
    dk_leaf(&t, "select", "casse", s.p, s.len);
    dk_close(&t);
    dk_comma(&t);
    // A text whose written form would not fit in one reply is kept (and saved) but not shown.
    const int shown = nt_json_string_len(text, text_len) <= DK_MAX_SHOWN_JSON;
    nt_buf p = nt_buf_new(64 + text_len * 2);
    nt_put(&p, "{\"label\":\"Texte\",\"value\":");
    // A hidden text is shown as an empty, disabled field: an edit there would send its content
    // back and replace the real text.
    nt_put_json_string(&p, text, shown ? text_len : 0);
    nt_put(&p, shown ? "}" : ",\"disabled\":true}");
    dk_leaf(&t, "textarea", "texte", p.p, p.len);
    if (!shown) {
        const char* hidden = "Texte trop long pour être affiché ici ; il peut être formaté et enregistré.";
        dk_comma(&t);
        dk_alert(&t, "masque", "warning", hidden, dk_len(hidden));
    }
    dk_comma(&t);
    nt_buf info = nt_buf_new(320);
    nt_put((&info), "");
    nt_span n = {file_name, file_name_len};
    nt_put_span(&info, n);
    nt_put(&info, " · ");
    nt_put_uint(&info, count_lines(text, text_len));
    nt_put(&info, " lignes · ");
    nt_put_uint(&info, dk_count_chars(text, text_len));
    nt_put(&info, " caractères");
    dk_text(&t, "infos", info.p, info.len);
    dk_comma(&t);
    dk_alert(&t, "etat", severity, status, dk_len(status));
    dk_close(&t);
    return nt_reply_ok(rid, t.p, t.len);
}

// Formats into a second buffer, since replaced tabs can make the text longer than what has been
// read. `text` changes only once the result is known to fit.
static void format_in_place(void) {
    char* out = nt_alloc(TEXT_CAP);
    if (!out) return fail("Mémoire insuffisante.");
    nt_u32 n = format_text(text, text_len, out, TEXT_CAP, opts);
    if (n > TEXT_CAP) return fail("Le texte formaté dépasse 512 Ko.");
    memcpy(text, out, n);
    text_len = n;
    status = "Texte formaté. Vérifiez-le puis enregistrez.";
    severity = "success";
}

// The order of the branches matters: text and options are accepted during a file operation, while
// the buttons come after the `pending` test and are ignored until it ends.
static nt_u64 ui_event(nt_span rid, nt_span payload) {
    nt_span key = dk_string_content(dk_member(payload, "node_key"));
    nt_span raw = dk_member(payload, "value");
    nt_span value = dk_string_content(raw);
    if (nt_span_eq(key, "texte") && value.p) {
        text_len = dk_unescape(value, text, TEXT_CAP);
    } else if (nt_span_eq(key, "trim")) {
        opts.trim = dk_is_true(raw);
    } else if (nt_span_eq(key, "collapse")) {
        opts.collapse = dk_is_true(raw);
    } else if (nt_span_eq(key, "tabs")) {
        opts.tabs = dk_is_true(raw);
    } else if (nt_span_eq(key, "final")) {
        opts.final_newline = dk_is_true(raw);
    } else if (nt_span_eq(key, "crlf")) {
        opts.crlf = dk_is_true(raw);
    } else if (nt_span_eq(key, "casse")) {
        // An unknown or missing value means unchanged.
        opts.letter_case = nt_span_eq(value, "majuscules") ? 1 : nt_span_eq(value, "minuscules") ? 2 : 0;
    } else if (pending != IDLE) {
        // One file operation at a time.
    } else if (nt_span_eq(key, "ouvrir")) {
        if (dk_request("file.pick", DK_LIT("{}"), pending_id) == 0) {
            pending = PICKING;
            status = "Choix du fichier…";
            severity = "info";
        } else {
            fail("Sélection de fichier refusée par l’hôte.");
        }
    } else if (nt_span_eq(key, "formater")) {
        format_in_place();
    } else if (nt_span_eq(key, "enregistrer")) {
        request_save();
    }
    return dk_ok_empty(rid);
}

// A missing option takes the fallback; one that is present but not true counts as off.
static int option_of(nt_span input, const char* key, int fallback) {
    nt_span v = dk_member(input, key);
    if (!v.len) return fallback;
    return dk_is_true(v);
}

// Works on its own buffers with options from the request, so the text and settings of the UI stay
// untouched.
static nt_u64 invoke(nt_span rid, nt_span payload) {
    nt_span action = dk_string_content(dk_member(payload, "action_id"));
    // format_file: the text of a file (data_text), given back formatted and as a file to save.
    const int as_file = nt_span_eq(action, "format_file");
    if (!as_file && !nt_span_eq(action, "format"))
        return nt_reply_error(rid, "UNKNOWN_ACTION", "Action inconnue.");
    nt_span input = dk_member(payload, "input");
    nt_span value = dk_string_content(dk_member(input, as_file ? "data_text" : "text"));
    if (!value.p) return nt_reply_error(rid, "INVALID_INPUT", "Le champ text doit être un texte.");
    char* in = nt_alloc(value.len + 1);
    // Room for the worst growth: a tab is written \t in JSON, 2 bytes, and becomes 4 spaces. Ten
    // tabs take 20 bytes and give 40 spaces, within the 56 reserved; the 16 also cover an added
    // line feed.
    char* out = nt_alloc(value.len * 2 + 16);
    if (!in || !out) return nt_reply_error(rid, "INVALID_INPUT", "Texte trop long.");
    nt_u32 n = dk_unescape(value, in, value.len);
    options o = {option_of(input, "trim_trailing_spaces", 1),
                 option_of(input, "collapse_blank_lines", 1),
                 option_of(input, "tabs_to_spaces", 0),
                 option_of(input, "final_newline", 1),
                 0,
                 0};
    nt_span c = dk_string_content(dk_member(input, "case"));
    o.letter_case = nt_span_eq(c, "upper") ? 1 : nt_span_eq(c, "lower") ? 2 : 0;
    nt_u32 w = format_text(in, n, out, value.len * 2 + 16, o);
    // format_text returns one more than its capacity when the result does not fit, so this must
    // use the same size as the call above.
    if (w > value.len * 2 + 16) return nt_reply_error(rid, "INVALID_INPUT", "Texte trop long.");
    nt_buf d = nt_buf_new(64 + w * 2 + (as_file ? dk_base64_encoded_len(w) + 32 : 0));
    nt_put(&d, as_file ? "{\"format\":\"txt\",\"lines\":" : "{\"lines\":");
    nt_put_uint(&d, count_lines(out, w));
    nt_put(&d, ",\"text\":");
    nt_put_json_string(&d, out, w);
    if (as_file) {
        char* b64 = nt_alloc(dk_base64_encoded_len(w) + 1);
        if (!b64) return nt_reply_error(rid, "INVALID_INPUT", "Texte trop long.");
        dk_base64_encode((const unsigned char*)out, w, b64);
        nt_put(&d, ",\"text_base64\":\"");
        nt_span b = {b64, dk_base64_encoded_len(w)};
        nt_put_span(&d, b);
        nt_put(&d, "\"");
    }
    nt_put(&d, "}");
    return nt_reply_ok(rid, d.p, d.len);
}

// Replies to a capability result with an empty success, even when on_result has just asked the
// host for the next chunk.
NT_EXPORT("nembra_dispatch") nt_u64 nembra_dispatch(nt_u32 addr, nt_u32 len) {
    nt_request req = nt_read_request(addr, len);
    if (nt_span_eq(req.kind, "render")) return render(req.request_id);
    if (nt_span_eq(req.kind, "ui.event")) return ui_event(req.request_id, req.payload);
    if (nt_span_eq(req.kind, "capability.result")) {
        on_result(req.payload);
        return dk_ok_empty(req.request_id);
    }
    if (nt_span_eq(req.kind, "action.invoke")) return invoke(req.request_id, req.payload);
    return dk_ok_empty(req.request_id);
}
