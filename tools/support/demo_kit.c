/*
 * Reads JSON in place and builds JSON replies by appending to an nt_buf. Lookups return spans into
 * the caller's text, still escaped, so a string passes through dk_member, dk_string_content and
 * then dk_unescape. A UI node with children is written as dk_open, the children with dk_comma
 * between them, then dk_close; the text, heading, button and alert helpers write childless nodes
 * through dk_leaf. dk_request takes its ids from a static counter, and dk_capability_result later
 * compares an incoming result with the id it handed out. The number, base64 and UTF-8 helpers keep
 * no state.
 */
#include "demo_kit.h"

nt_u32 dk_len(const char* text) {
    nt_u32 n = 0;
    while (text[n])
        ++n;
    return n;
}

// Returns end when nothing but whitespace is left, which is why callers test i against end before
// reading p[i].
static nt_u32 skip_ws(const char* p, nt_u32 i, nt_u32 end) {
    while (i < end && (p[i] == ' ' || p[i] == '\t' || p[i] == '\n' || p[i] == '\r'))
        ++i;
    return i;
}

// Looks only at the members of obj itself, since nt_skip_value steps over nested values whole. The
// first of two equal keys wins, and keys are compared as raw text, so one written with escapes
// does not match its plain form. A span that is empty or not an object gives the empty span, which
// lets lookups be chained without checks in between.
nt_span dk_member(nt_span obj, const char* key) {
    nt_span none = {0, 0};
    const char* p = obj.p;
    nt_u32 end = obj.len;
    nt_u32 i = skip_ws(p, 0, end);
    if (i >= end || p[i] != '{') return none;
    ++i;
    nt_u32 klen = dk_len(key);
    for (;;) {
        i = skip_ws(p, i, end);
        if (i >= end || p[i] != '"') return none;
        nt_u32 kstart = i + 1;
        nt_u32 kend = nt_skip_value(p, i, end);
        // The value must span at least both quotes, or the subtraction below would wrap around.
        // For the key "" kend is kstart + 1 and this_len is 0.
        if (kend > end || kend < kstart + 1) return none;
        nt_u32 this_len = kend - 1 - kstart;
        i = skip_ws(p, kend, end);
        if (i >= end || p[i] != ':') return none;
        i = skip_ws(p, i + 1, end);
        nt_u32 vend = nt_skip_value(p, i, end);
        if (this_len == klen && memcmp(p + kstart, key, klen) == 0) {
            nt_span found = {p + i, vend - i};
            return found;
        }
        i = skip_ws(p, vend, end);
        if (i >= end || p[i] != ',') return none;
        ++i;
    }
}

nt_span dk_string_content(nt_span v) {
    nt_span none = {0, 0};
    // Requiring two bytes keeps a lone quote from serving as both the opening and the closing one.
    if (v.len < 2 || v.p[0] != '"' || v.p[v.len - 1] != '"') return none;
    nt_span s = {v.p + 1, v.len - 2};
    return s;
}

static int hexval(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The caller must make sure four characters are readable. The error value cannot be mistaken for a
// result, as four digits reach 0xFFFF at most.
static nt_u32 read_hex4(const char* p) {
    nt_u32 v = 0;
    for (int k = 0; k < 4; ++k) {
        int h = hexval(p[k]);
        if (h < 0) return 0xFFFFFFFFu;
        v = v * 16 + (nt_u32)h;
    }
    return v;
}

// Writes the whole character or nothing; an unchanged return value tells the caller that it did
// not fit. As an example, 0xE9 takes the two-byte branch and becomes C3 A9.
static nt_u32 put_utf8(char* out, nt_u32 at, nt_u32 cap, nt_u32 cp) {
    char tmp[4];
    nt_u32 n;
    if (cp < 0x80) {
        tmp[0] = (char)cp;
        n = 1;
    } else if (cp < 0x800) {
        tmp[0] = (char)(0xC0 | (cp >> 6));
        tmp[1] = (char)(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        tmp[0] = (char)(0xE0 | (cp >> 12));
        tmp[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        tmp[2] = (char)(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        tmp[0] = (char)(0xF0 | (cp >> 18));
        tmp[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
        tmp[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
        tmp[3] = (char)(0x80 | (cp & 0x3F));
        n = 4;
    }
    if (at + n > cap) return at;
    memcpy(out + at, tmp, n);
    return at + n;
}

// Returns the number of bytes written and adds no terminator. Malformed or cut-off input ends the
// work early and keeps what was decoded so far. No escape grows when decoded, so a cap of s.len is
// enough for the full text.
nt_u32 dk_unescape(nt_span s, char* out, nt_u32 cap) {
    nt_u32 o = 0;
    for (nt_u32 i = 0; i < s.len && o < cap; ++i) {
        char c = s.p[i];
        if (c != '\\') {
            // Raw UTF-8: copy whole characters only, so a cut never splits one.
            nt_u32 n = 1;
            unsigned char u = (unsigned char)c;
            if (u >= 0xF0)
                n = 4;
            else if (u >= 0xE0)
                n = 3;
            else if (u >= 0xC0)
                n = 2;
            if (o + n > cap || i + n > s.len) break;
            memcpy(out + o, s.p + i, n);
            o += n;
            // The loop's own ++i accounts for the remaining byte.
            i += n - 1;
            continue;
        }
        if (++i >= s.len) break;
        switch (s.p[i]) {
        case 'n':
            out[o++] = '\n';
            break;
        case 't':
            out[o++] = '\t';
            break;
        case 'r':
            out[o++] = '\r';
            break;
        case 'b':
            out[o++] = '\b';
            break;
        case 'f':
            out[o++] = '\f';
            break;
        case 'u': {
            // Here i is on the 'u', so the four digits sit at i + 1 to i + 4 and the last of them
            // must be inside the span.
            if (i + 4 >= s.len) return o;
            nt_u32 cp = read_hex4(s.p + i + 1);
            i += 4;
            if (cp == 0xFFFFFFFFu) return o;
            // After the step above i is on the last digit, and a second escape would fill i + 1 to
            // i + 6. If it is not a low surrogate, i stays put and the loop decodes that escape
            // separately.
            if (cp >= 0xD800 && cp < 0xDC00 && i + 6 < s.len && s.p[i + 1] == '\\' && s.p[i + 2] == 'u') {
                nt_u32 lo = read_hex4(s.p + i + 3);
                if (lo >= 0xDC00 && lo < 0xE000) {
                    // D83D followed by DE00 gives 0x10000 + 0xF400 + 0x200, which is 0x1F600.
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    i += 6;
                }
            }
            // A surrogate left without its partner has no valid UTF-8 form, so the replacement
            // character stands in. Joined pairs are already at 0x10000 or above.
            if (cp >= 0xD800 && cp < 0xE000) cp = 0xFFFD;
            nt_u32 before = o;
            o = put_utf8(out, o, cap, cp);
            if (o == before) return o;
            break;
        }
        // Covers the escaped quote, backslash and slash; an unknown escape letter stands for
        // itself.
        default:
            out[o++] = s.p[i];
            break;
        }
    }
    return o;
}

int dk_is_true(nt_span v) {
    return v.len == 4 && memcmp(v.p, "true", 4) == 0;
}

// Succeeds only if the number fills the whole span, and leaves *out untouched on failure. For
// "2.5e1" the digits give 2, the fraction makes it 2.5 and the exponent step 25. Leading zeros are
// accepted.
int dk_parse_number(nt_span v, double* out) {
    nt_u32 i = 0;
    int neg = 0;
    double value = 0;
    if (i < v.len && v.p[i] == '-') {
        neg = 1;
        ++i;
    }
    if (i >= v.len || v.p[i] < '0' || v.p[i] > '9') return 0;
    while (i < v.len && v.p[i] >= '0' && v.p[i] <= '9')
        value = value * 10 + (v.p[i++] - '0');
    if (i < v.len && v.p[i] == '.') {
        ++i;
        double scale = 0.1;
        if (i >= v.len || v.p[i] < '0' || v.p[i] > '9') return 0;
        while (i < v.len && v.p[i] >= '0' && v.p[i] <= '9') {
            value += (v.p[i++] - '0') * scale;
            scale /= 10;
        }
    }
    if (i < v.len && (v.p[i] == 'e' || v.p[i] == 'E')) {
        ++i;
        int eneg = 0, e = 0;
        if (i < v.len && (v.p[i] == '+' || v.p[i] == '-')) eneg = v.p[i++] == '-';
        if (i >= v.len || v.p[i] < '0' || v.p[i] > '9') return 0;
        // The bound stops e from overflowing: it can reach 3999 at most. Digits left unread then
        // fail the length check below.
        while (i < v.len && v.p[i] >= '0' && v.p[i] <= '9' && e < 400)
            e = e * 10 + (v.p[i++] - '0');
        while (e-- > 0)
            value = eneg ? value / 10 : value * 10;
    }
    if (i != v.len) return 0;
    *out = neg ? -value : value;
    return 1;
}

void dk_put_number(nt_buf* b, double v) {
    // JSON has no way to write NaN or infinity, so these and anything beyond 1e300 in size become
    // 0.
    if (v != v || v > 1e300 || v < -1e300) {
        nt_put(b, "0");
        return;
    }
    if (v < 0) {
        nt_put(b, "-");
        v = -v;
    }
    // Below 2^53 the cast to nt_u64 is in range, and the size test comes first so that larger
    // values are never cast here. Whole numbers are printed without a decimal point.
    if (v < 9007199254740992.0 && v == (double)(nt_u64)v) {
        nt_put_uint(b, (nt_u64)v);
        return;
    }
    if (v >= 9007199254740992.0) {
        // Large values: mantissa and exponent, 15 significant digits.
        int e = 0;
        while (v >= 10) {
            v /= 10;
            ++e;
        }
        // Scales the mantissa to a 15-digit integer, rounded. 1.5e20 gives 150000000000000, which
        // splits into 1 and 50000000000000 and prints as 1.5e+20.
        nt_u64 digits = (nt_u64)(v * 1e14 + 0.5);
        nt_put_uint(b, digits / 100000000000000ull);
        nt_put(b, ".");
        char frac[15];
        nt_u64 rest = digits % 100000000000000ull;
        for (int k = 13; k >= 0; --k) {
            frac[k] = (char)('0' + rest % 10);
            rest /= 10;
        }
        int n = 14;
        // Stops at one digit because JSON requires a digit after the point, as in 1.0e+16.
        while (n > 1 && frac[n - 1] == '0')
            --n;
        frac[n] = 0;
        nt_put(b, frac);
        nt_put(b, "e+");
        nt_put_uint(b, (nt_u64)e);
        return;
    }
    nt_u64 whole = (nt_u64)v;
    double frac = v - (double)whole;
    // Keeps ten decimals, rounded, so 2.5 gives 5000000000 and prints as 2.5 once the zeros are
    // trimmed.
    nt_u64 scaled = (nt_u64)(frac * 1e10 + 0.5);
    // Rounding can fill the fraction completely: 0.99999999999 scales to 10000000000, which has to
    // carry into the whole part.
    if (scaled >= 10000000000ull) {
        whole += 1;
        scaled -= 10000000000ull;
    }
    nt_put_uint(b, whole);
    if (scaled == 0) return;
    char digits[11];
    for (int k = 9; k >= 0; --k) {
        digits[k] = (char)('0' + scaled % 10);
        scaled /= 10;
    }
    int n = 10;
    while (n > 0 && digits[n - 1] == '0')
        --n;
    digits[n] = 0;
    nt_put(b, ".");
    nt_put(b, digits);
}

// The order of the characters is the encoding, and b64val must remain its exact inverse.
static const char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Rounds up to whole groups of three, so 4 bytes need 8 characters. No terminator is counted.
nt_u32 dk_base64_encoded_len(nt_u32 n) {
    return (n + 2) / 3 * 4;
}

// The caller provides dk_base64_encoded_len(n) characters in out, and no terminator is written. A
// single byte 0x4D becomes sextets 19 and 16, then two padding signs: TQ==.
void dk_base64_encode(const unsigned char* in, nt_u32 n, char* out) {
    nt_u32 o = 0, i = 0;
    for (; i + 3 <= n; i += 3) {
        nt_u32 v = ((nt_u32)in[i] << 16) | ((nt_u32)in[i + 1] << 8) | in[i + 2];
        out[o++] = kB64[v >> 18];
        out[o++] = kB64[(v >> 12) & 63];
        out[o++] = kB64[(v >> 6) & 63];
        out[o++] = kB64[v & 63];
    }
    if (n - i == 1) {
        nt_u32 v = (nt_u32)in[i] << 16;
        out[o++] = kB64[v >> 18];
        out[o++] = kB64[(v >> 12) & 63];
        out[o++] = '=';
        out[o++] = '=';
    } else if (n - i == 2) {
        nt_u32 v = ((nt_u32)in[i] << 16) | ((nt_u32)in[i + 1] << 8);
        out[o++] = kB64[v >> 18];
        out[o++] = kB64[(v >> 12) & 63];
        out[o++] = kB64[(v >> 6) & 63];
        out[o++] = '=';
    }
}

static int b64val(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Empty input succeeds with length 0. On failure *out_len is not set, though out may already hold
// the groups decoded before the bad one. Whitespace is rejected like any other foreign character.
int dk_base64_decode(nt_span in, unsigned char* out, nt_u32 cap, nt_u32* out_len) {
    if (in.len % 4 != 0) return 0;
    nt_u32 o = 0;
    for (nt_u32 i = 0; i < in.len; i += 4) {
        int a = b64val(in.p[i]), b = b64val(in.p[i + 1]);
        // Padding gets -2 to tell it apart from the -1 of an invalid character.
        int c = in.p[i + 2] == '=' ? -2 : b64val(in.p[i + 2]);
        int d = in.p[i + 3] == '=' ? -2 : b64val(in.p[i + 3]);
        // The first two characters can never be padding, and a padded third requires a padded
        // fourth.
        if (a < 0 || b < 0 || c == -1 || d == -1 || (c == -2 && d != -2)) return 0;
        // Padding may appear only in the last group.
        if ((c == -2 || d == -2) && i + 4 != in.len) return 0;
        nt_u32 v =
            ((nt_u32)a << 18) | ((nt_u32)b << 12) | ((nt_u32)(c < 0 ? 0 : c) << 6) | (nt_u32)(d < 0 ? 0 : d);
        // One byte for two padding signs, two for one, three for none. TQ== gives v = 0x4D0000 and
        // n = 1, so only 0x4D is written.
        nt_u32 n = c == -2 ? 1 : (d == -2 ? 2 : 3);
        if (o + n > cap) return 0;
        out[o++] = (unsigned char)(v >> 16);
        if (n > 1) out[o++] = (unsigned char)(v >> 8);
        if (n > 2) out[o++] = (unsigned char)v;
    }
    *out_len = o;
    return 1;
}

static nt_u64 request_counter;

// The payload is inserted as it stands, so it must already be valid JSON. id_out may be null;
// otherwise it needs 37 bytes, terminator included, and is filled even if the host then refuses.
// The result is whatever host_enqueue returns.
int dk_request(const char* capability, const char* payload, nt_u32 payload_len, char* id_out) {
    static const char hex[] = "0123456789abcdef";
    char id[37] = "00000000-0000-4000-8000-000000000000";
    nt_u64 v = ++request_counter;
    // Fills the last group of the id from its right end, so request 26 ends in 00000000001a. The
    // counter is raised before use, which makes the first id end in 1.
    for (int k = 35; k >= 24; --k) {
        id[k] = hex[v & 15];
        v >>= 4;
    }
    nt_buf b = nt_buf_new(96 + payload_len);
    nt_put(&b, "{\"request_id\":\"");
    nt_put(&b, id);
    nt_put(&b, "\",\"capability\":\"");
    nt_put(&b, capability);
    nt_put(&b, "\",\"payload\":");
    nt_span p = {payload, payload_len};
    nt_put_span(&b, p);
    nt_put(&b, "}");
    if (id_out) memcpy(id_out, id, 37);
    return host_enqueue((nt_u32)(nt_size)b.p, b.len);
}

// Type and key are written without escaping, so they must not contain quotes or backslashes, and
// props must be a complete JSON object. The children array stays open until dk_close.
void dk_open(nt_buf* b, const char* type, const char* key, const char* props, nt_u32 props_len) {
    nt_put(b, "{\"type\":\"");
    nt_put(b, type);
    nt_put(b, "\",\"key\":\"");
    nt_put(b, key);
    nt_put(b, "\",\"props\":");
    nt_span p = {props, props_len};
    nt_put_span(b, p);
    nt_put(b, ",\"children\":[");
}

void dk_close(nt_buf* b) {
    nt_put(b, "]}");
}

void dk_leaf(nt_buf* b, const char* type, const char* key, const char* props, nt_u32 props_len) {
    dk_open(b, type, key, props, props_len);
    dk_close(b);
}

// Belongs between siblings only, since JSON allows no comma after the last child.
void dk_comma(nt_buf* b) {
    nt_put(b, ",");
}

void dk_text(nt_buf* b, const char* key, const char* text, nt_u32 len) {
    // A text node needs at least one character.
    if (len == 0) {
        // A dash takes the place of the empty text; its length is 3 because it is counted in UTF-8
        // bytes.
        text = "\xe2\x80\x94";
        len = 3;
    }
    nt_buf p = nt_buf_new(16 + len);
    nt_put(&p, "{\"text\":");
    nt_put_json_string(&p, text, len);
    nt_put(&p, "}");
    dk_leaf(b, "text", key, p.p, p.len);
}

void dk_heading(nt_buf* b, const char* key, const char* text, int level) {
    nt_buf p = nt_buf_new(64);
    nt_put(&p, "{\"level\":");
    // The level must not be negative, as the cast would turn it into a huge number.
    nt_put_uint(&p, (nt_u64)level);
    nt_put(&p, ",\"text\":");
    nt_put_json_string(&p, text, dk_len(text));
    nt_put(&p, "}");
    dk_leaf(b, "heading", key, p.p, p.len);
}

void dk_button(nt_buf* b, const char* key, const char* label, int disabled) {
    nt_buf p = nt_buf_new(64);
    nt_put(&p, "{\"disabled\":");
    nt_put(&p, disabled ? "true" : "false");
    nt_put(&p, ",\"text\":");
    nt_put_json_string(&p, label, dk_len(label));
    nt_put(&p, "}");
    dk_leaf(b, "button", key, p.p, p.len);
}

// The text is escaped here but the severity is not, so the latter has to be a plain word.
void dk_alert(nt_buf* b, const char* key, const char* severity, const char* text, nt_u32 len) {
    nt_buf p = nt_buf_new(48 + len);
    nt_put(&p, "{\"severity\":\"");
    nt_put(&p, severity);
    nt_put(&p, "\",\"text\":");
    nt_put_json_string(&p, text, len);
    nt_put(&p, "}");
    dk_leaf(b, "alert", key, p.p, p.len);
}

// Returns DK_RESULT_OTHER for a result that belongs to another request and then leaves
// *data_or_code alone. Otherwise that span receives the raw data value or the error code, and is
// empty if the member is missing. A missing ok counts as failure.
dk_result dk_capability_result(nt_span payload, const char* pending_id, nt_span* data_or_code) {
    nt_span id = dk_string_content(dk_member(payload, "capability_request_id"));
    if (id.len != 36 || memcmp(id.p, pending_id, 36) != 0) return DK_RESULT_OTHER;
    if (!dk_is_true(dk_member(payload, "ok"))) {
        *data_or_code = dk_string_content(dk_member(dk_member(payload, "error"), "code"));
        return DK_RESULT_FAILED;
    }
    *data_or_code = dk_member(payload, "data");
    return DK_RESULT_OK;
}

nt_u64 dk_ok_empty(nt_span request_id) {
    return nt_reply_ok(request_id, "{}", 2);
}

// Accepts only strict UTF-8, and empty input passes. Lead bytes C0 and C1 are refused because they
// could only spell ASCII in two bytes.
int dk_valid_utf8(const unsigned char* s, nt_u32 n) {
    nt_u32 i = 0;
    while (i < n) {
        unsigned char c = s[i];
        nt_u32 len;
        nt_u32 cp;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            cp = c & 0x07;
        } else {
            return 0;
        }
        // A character cut off at the end is refused before its missing bytes are read.
        if (i + len > n) return 0;
        for (nt_u32 k = 1; k < len; ++k) {
            if ((s[i + k] & 0xC0) != 0x80) return 0;
            cp = (cp << 6) | (s[i + k] & 0x3F);
        }
        // Refuses overlong forms, surrogates and values past the Unicode limit. E0 80 AF, for
        // example, decodes to 0x2F, which belongs in one byte.
        if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp < 0xE000))) ||
            (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
            return 0;
        i += len;
    }
    return 1;
}

// Counts the bytes that are not continuation bytes, so C3 A9 counts as one. This equals the number
// of code points only if the input is valid UTF-8.
nt_u32 dk_count_chars(const char* s, nt_u32 n) {
    nt_u32 count = 0;
    for (nt_u32 i = 0; i < n; ++i)
        if (((unsigned char)s[i] & 0xC0) != 0x80) ++count;
    return count;
}
