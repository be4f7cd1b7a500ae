// Compteur de mots: words, characters, lines, sentences and paragraphs of a text, with a reading time.
#include "demo_kit.h"

#define TEXT_CAP (256u * 1024u)
static char text[TEXT_CAP];
static nt_u32 text_len;

typedef struct {
    nt_u32 words, characters, non_space, lines, sentences, paragraphs;
} counts;

// Separators: ASCII white space, no-break space (U+00A0) and narrow no-break space (U+202F).
static nt_u32 space_at(const char* s, nt_u32 i, nt_u32 n) {
    // The function gives the separator's length in bytes, 0 for none, so the caller can step over
    // it whole. The unsigned cast matters because plain char may be signed and would then never
    // equal 0xC2.
    unsigned char c = (unsigned char)s[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') return 1;
    if (c == 0xC2 && i + 1 < n && (unsigned char)s[i + 1] == 0xA0) return 2;
    if (c == 0xE2 && i + 2 < n && (unsigned char)s[i + 1] == 0x80 && (unsigned char)s[i + 2] == 0xAF)
        return 3;
    return 0;
}

// A token is a word when it holds a letter or a digit: ASCII ones, or a character from U+00C0 up (accented
// Latin letters and every other script); punctuation such as « » or — alone is not a word.
static int wordish(unsigned char c, unsigned char next) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return 1;
    // Goes by UTF-8 lead bytes. 0xC2 (U+0080 to U+00BF, with « and ») and 0xE2 (U+2000 to U+2FFF,
    // with —) are left out, and so are continuation bytes, 0x80 to 0xBF.
    if (c >= 0xC3 && c < 0xE2) return 1;
    if (c >= 0xE3) return 1;
    (void)next;
    return 0;
}

static counts count(const char* s, nt_u32 n) {
    counts c = {0, 0, 0, 0, 0, 0};
    c.characters = dk_count_chars(s, n);
    int in_token = 0, token_is_word = 0, line_has_text = 0, in_paragraph = 0;
    for (nt_u32 i = 0; i < n;) {
        nt_u32 sp = space_at(s, i, n);
        if (sp) {
            if (in_token && token_is_word) ++c.words;
            in_token = token_is_word = 0;
            if (s[i] == '\n') {
                // A newline on a line without text ends the paragraph. In "a\n\nb" the first
                // newline finds text and only the second is on a blank line, so b opens paragraph
                // 2. A line of spaces counts as blank.
                if (!line_has_text) in_paragraph = 0;
                line_has_text = 0;
            }
            i += sp;
            continue;
        }
        unsigned char ch = (unsigned char)s[i];
        // Continuation bytes are skipped, so é, two bytes, counts once.
        if ((ch & 0xC0) != 0x80) ++c.non_space;
        // Must run before the next line sets both flags, or no paragraph would be counted.
        if (!line_has_text && !in_paragraph) ++c.paragraphs;
        line_has_text = in_paragraph = 1;
        in_token = 1;
        if (wordish(ch, i + 1 < n ? (unsigned char)s[i + 1] : 0)) token_is_word = 1;
        // A mark counts only before a separator or at the end of the text, so the dot in 3.14 does
        // not. Testing i > 0 keeps s[i - 1] inside the text.
        if ((ch == '.' || ch == '!' || ch == '?') && (i + 1 >= n || space_at(s, i + 1, n)) && i > 0 &&
            s[i - 1] != '.' && s[i - 1] != '!' && s[i - 1] != '?')
            ++c.sentences;
        ++i;
    }
    if (in_token && token_is_word) ++c.words;
    // A newline as the last byte opens no new line: "a\n" has 1 line, "a\nb" has 2, and an empty
    // text has 0.
    if (n) {
        c.lines = 1;
        for (nt_u32 i = 0; i < n; ++i)
            if (s[i] == '\n' && i + 1 < n) ++c.lines;
    }
    // A last sentence without its full stop still counts.
    if (c.words && c.sentences == 0) c.sentences = 1;
    return c;
}

static void stat_card(nt_buf* t, const char* key, const char* value_key, const char* title, nt_u32 value) {
    nt_buf p = nt_buf_new(64);
    nt_put(&p, "{\"title\":");
    nt_put_json_string(&p, title, dk_len(title));
    nt_put(&p, "}");
    dk_open(t, "card", key, p.p, p.len);
    nt_buf v = nt_buf_new(32);
    nt_put_uint(&v, value);
    dk_text(t, value_key, v.p, v.len);
    dk_close(t);
}

static nt_u64 render(nt_span rid) {
    counts c = count(text, text_len);
    nt_buf t = nt_buf_new(1024 + text_len * 2);
    dk_open(&t, "column", "root", DK_LIT("{\"gap\":12}"));
    dk_heading(&t, "titre", "Compteur de mots", 1);
    dk_comma(&t);
    // The counts cover the whole text; a text too long to send back in one reply is not echoed.
    const int shown = nt_json_string_len(text, text_len) <= DK_MAX_SHOWN_JSON;
    nt_buf p = nt_buf_new(64 + text_len * 2);
    nt_put(&p, "{\"label\":\"Votre texte\",\"value\":");
    // When the text is not shown, the field gets an empty value and is marked disabled; the stored
    // text stays as it is.
    nt_put_json_string(&p, text, shown ? text_len : 0);
    nt_put(&p, shown ? "}" : ",\"disabled\":true}");
    dk_leaf(&t, "textarea", "texte", p.p, p.len);
    dk_comma(&t);
    if (!shown) {
        const char* hidden = "Texte trop long pour être affiché : les mesures restent exactes.";
        dk_alert(&t, "masque", "warning", hidden, dk_len(hidden));
        dk_comma(&t);
    }
    dk_open(&t, "grid", "mesures", DK_LIT("{\"columns\":3}"));
    stat_card(&t, "mots", "n-mots", "Mots", c.words);
    dk_comma(&t);
    stat_card(&t, "caracteres", "n-caracteres", "Caractères", c.characters);
    dk_comma(&t);
    stat_card(&t, "sans-espaces", "n-sans-espaces", "Sans espaces", c.non_space);
    dk_comma(&t);
    stat_card(&t, "lignes", "n-lignes", "Lignes", c.lines);
    dk_comma(&t);
    stat_card(&t, "phrases", "n-phrases", "Phrases", c.sentences);
    dk_comma(&t);
    stat_card(&t, "paragraphes", "n-paragraphes", "Paragraphes", c.paragraphs);
    dk_close(&t);
    dk_comma(&t);
    nt_buf reading = nt_buf_new(64);
    nt_put(&reading, "Temps de lecture estimé : ");
    // Rounds up: 200 words give 1 minute, 201 give 2, and none give 0.
    nt_put_uint(&reading, (c.words + 199) / 200);
    nt_put(&reading, " min (200 mots par minute).");
    dk_text(&t, "lecture", reading.p, reading.len);
    dk_comma(&t);
    dk_button(&t, "effacer", "Effacer le texte", text_len == 0);
    dk_close(&t);
    return nt_reply_ok(rid, t.p, t.len);
}

static nt_u64 ui_event(nt_span rid, nt_span payload) {
    nt_span key = dk_string_content(dk_member(payload, "node_key"));
    if (nt_span_eq(key, "texte")) {
        nt_span value = dk_string_content(dk_member(payload, "value"));
        if (value.p) text_len = dk_unescape(value, text, TEXT_CAP);
    } else if (nt_span_eq(key, "effacer")) {
        // Only the length is reset; the old bytes stay in the buffer, and count and render stop at
        // text_len.
        text_len = 0;
    }
    return dk_ok_empty(rid);
}

static nt_u64 invoke(nt_span rid, nt_span payload) {
    if (!nt_span_eq(dk_string_content(dk_member(payload, "action_id")), "count"))
        return nt_reply_error(rid, "UNKNOWN_ACTION", "Action inconnue.");
    nt_span value = dk_string_content(dk_member(dk_member(payload, "input"), "text"));
    if (!value.p) return nt_reply_error(rid, "INVALID_INPUT", "Le champ text doit être un texte.");
    // The extra byte keeps the requested size above zero for an empty text.
    char* buf = nt_alloc(value.len + 1);
    if (!buf) return nt_reply_error(rid, "INVALID_INPUT", "Texte trop long.");
    nt_u32 n = dk_unescape(value, buf, value.len);
    // Works on its own copy, not on the window's text. "Oui. Non.\n" gives 10 characters, 8
    // without spaces, 2 words, 2 sentences, 1 line and 1 paragraph.
    counts c = count(buf, n);
    nt_buf d = nt_buf_new(160);
    nt_put(&d, "{\"characters\":");
    nt_put_uint(&d, c.characters);
    nt_put(&d, ",\"characters_no_spaces\":");
    nt_put_uint(&d, c.non_space);
    nt_put(&d, ",\"lines\":");
    nt_put_uint(&d, c.lines);
    nt_put(&d, ",\"paragraphs\":");
    nt_put_uint(&d, c.paragraphs);
    nt_put(&d, ",\"sentences\":");
    nt_put_uint(&d, c.sentences);
    nt_put(&d, ",\"words\":");
    nt_put_uint(&d, c.words);
    nt_put(&d, "}");
    return nt_reply_ok(rid, d.p, d.len);
}

// render reads what earlier ui.event calls stored, while action.invoke leaves it alone. Any other
// kind gets an empty success reply.
NT_EXPORT("nembra_dispatch") nt_u64 nembra_dispatch(nt_u32 addr, nt_u32 len) {
    nt_request req = nt_read_request(addr, len);
    if (nt_span_eq(req.kind, "render")) return render(req.request_id);
    if (nt_span_eq(req.kind, "ui.event")) return ui_event(req.request_id, req.payload);
    if (nt_span_eq(req.kind, "action.invoke")) return invoke(req.request_id, req.payload);
    return dk_ok_empty(req.request_id);
}
