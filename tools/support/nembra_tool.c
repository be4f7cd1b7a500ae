// Built with -fno-builtin so that the loops below are not turned back into calls to themselves.
#include "nembra_tool.h"

// Runs a tool's memory from one bump pointer, heap_next, which moves only upward until
// nt_reset_heap returns it to __heap_base. Requests are read in place: nt_find and its callers
// return spans that point into the request text, so they last only as long as that memory. Replies
// are built in an nt_buf, which put_bytes moves to a larger block when full, and are returned as
// an address and length packed into one 64-bit value.
extern unsigned char __heap_base;

// Zero means not started: nt_reserve_to and nt_alloc then begin at __heap_base, so no setup call
// is needed.
static nt_u32 heap_next;

void* memcpy(void* dst, const void* src, nt_size n) {
    unsigned char* d = dst;
    const unsigned char* s = src;
    while (n--)
        *d++ = *s++;
    return dst;
}

void* memmove(void* dst, const void* src, nt_size n) {
    unsigned char* d = dst;
    const unsigned char* s = src;
    // With overlapping blocks, each source byte must be read before it is overwritten: upward when
    // dst is below src, otherwise from the last byte down.
    if (d < s) {
        while (n--)
            *d++ = *s++;
    } else {
        while (n--)
            d[n] = s[n];
    }
    return dst;
}

void* memset(void* dst, int c, nt_size n) {
    unsigned char* d = dst;
    while (n--)
        *d++ = (unsigned char)c;
    return dst;
}

int memcmp(const void* a, const void* b, nt_size n) {
    const unsigned char* x = a;
    const unsigned char* y = b;
    for (nt_size i = 0; i < n; ++i) {
        if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
    }
    return 0;
}

void nt_reset_heap(void) {
    heap_next = (nt_u32)(nt_size)&__heap_base;
}

nt_u32 nt_memory_bytes(void) {
    return (nt_u32)__builtin_wasm_memory_size(0) * 65536u;
}

int nt_reserve_to(nt_u32 addr) {
    if (heap_next == 0) heap_next = (nt_u32)(nt_size)&__heap_base;
    // An address already passed counts as success and leaves the pointer alone, so live blocks are
    // not handed out again.
    if (addr <= heap_next) return 1;
    nt_u64 have = (nt_u64)__builtin_wasm_memory_size(0) * 65536u;
    if (addr > have) {
        // Rounds up to whole 64 KiB pages: with 131072 bytes present and addr 131073, (1 + 65535)
        // / 65536 gives one page.
        nt_u64 pages = ((nt_u64)addr - have + 65535u) / 65536u;
        if (__builtin_wasm_memory_grow(0, (nt_size)pages) == (nt_size)-1) return 0;
    }
    // Reached only once the memory exists, so a failed growth leaves the pointer unchanged.
    heap_next = addr;
    return 1;
}

void* nt_alloc(nt_u32 len) {
    if (heap_next == 0) heap_next = (nt_u32)(nt_size)&__heap_base;
    // Rounds up to a multiple of 8, for example 1001 to 1008.
    nt_u32 start = (heap_next + 7u) & ~7u;
    // The 64-bit sum lets a huge len be refused below instead of wrapping to a low address.
    nt_u64 end = (nt_u64)start + len;
    if (end > 0xffffffffull) return 0;
    if (!nt_reserve_to((nt_u32)end)) return 0;
    return (void*)(nt_size)start;
}

int nt_span_eq(nt_span s, const char* text) {
    nt_u32 n = 0;
    while (text[n])
        ++n;
    return n == s.len && memcmp(s.p, text, n) == 0;
}

nt_u32 nt_skip_value(const char* p, nt_u32 i, nt_u32 end) {
    if (i >= end) return end;
    if (p[i] == '"') {
        for (++i; i < end; ++i) {
            // Skips the escaped byte, so \" does not end the string.
            if (p[i] == '\\')
                ++i;
            else if (p[i] == '"')
                return i + 1;
        }
        return end;
    }
    if (p[i] == '{' || p[i] == '[') {
        int depth = 0;
        for (; i < end; ++i) {
            char c = p[i];
            if (c == '"') {
                // Strings are skipped whole so that brackets inside them do not change depth; the
                // -1 offsets the loop's own ++i.
                i = nt_skip_value(p, i, end) - 1;
            } else if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
        }
        return end;
    }
    while (i < end && p[i] != ',' && p[i] != '}' && p[i] != ']' && p[i] != ' ' && p[i] != '\n')
        ++i;
    return i;
}

nt_span nt_find(nt_span in, const char* key) {
    nt_span none = {0, 0};
    nt_u32 klen = 0;
    while (key[klen])
        ++klen;
    // Looks for the quoted key followed directly by a colon, at any depth, so an earlier nested
    // member wins. The bound covers both quotes and the colon: for key id, five bytes are matched
    // and the value starts at i + 5.
    for (nt_u32 i = 0; i + klen + 3 <= in.len; ++i) {
        if (in.p[i] != '"' || memcmp(in.p + i + 1, key, klen) != 0 || in.p[i + 1 + klen] != '"' ||
            in.p[i + 2 + klen] != ':')
            continue;
        nt_u32 start = i + klen + 3;
        nt_u32 stop = nt_skip_value(in.p, start, in.len);
        nt_span found = {in.p + start, stop - start};
        return found;
    }
    return none;
}

nt_span nt_find_string(nt_span in, const char* key) {
    nt_span v = nt_find(in, key);
    // An empty string yields length 0 with a non-null p, which tells it apart from an absent or
    // non-string member.
    if (v.len >= 2 && v.p[0] == '"') {
        v.p += 1;
        v.len -= 2;
        return v;
    }
    nt_span none = {0, 0};
    return none;
}

nt_u32 nt_find_uint(nt_span in, const char* key, nt_u32 fallback) {
    nt_span v = nt_find(in, key);
    if (v.len == 0 || v.p[0] < '0' || v.p[0] > '9') return fallback;
    nt_u32 n = 0;
    for (nt_u32 i = 0; i < v.len && v.p[i] >= '0' && v.p[i] <= '9'; ++i)
        n = n * 10 + (nt_u32)(v.p[i] - '0');
    return n;
}

nt_request nt_read_request(nt_u32 addr, nt_u32 len) {
    nt_request r;
    r.text.p = (const char*)(nt_size)addr;
    r.text.len = len;
    // These searches cover the whole text, so they rely on the host writing request_id and kind
    // before the payload, which could hold members of the same names.
    r.request_id = nt_find_string(r.text, "request_id");
    r.kind = nt_find_string(r.text, "kind");
    r.payload = nt_find(r.text, "payload");
    return r;
}

nt_buf nt_buf_new(nt_u32 cap) {
    nt_buf b;
    b.p = nt_alloc(cap);
    b.len = 0;
    b.cap = b.p ? cap : 0;
    return b;
}

static void put_bytes(nt_buf* b, const char* s, nt_u32 n) {
    if (b->len + n > b->cap) {
        // The bump allocator hands out increasing addresses, so a larger block never overlaps the old one.
        nt_u32 cap = (b->cap ? b->cap : 64);
        // Doubles until the write fits: 120 bytes used of 128 plus 20 more gives 256. The old
        // block stays unused until the heap is reset.
        while (cap < b->len + n)
            cap *= 2;
        char* p = nt_alloc(cap);
        if (!p) return;
        memcpy(p, b->p, b->len);
        b->p = p;
        b->cap = cap;
    }
    memcpy(b->p + b->len, s, n);
    b->len += n;
}

void nt_put(nt_buf* b, const char* text) {
    nt_u32 n = 0;
    while (text[n])
        ++n;
    put_bytes(b, text, n);
}

void nt_put_span(nt_buf* b, nt_span s) {
    put_bytes(b, s.p, s.len);
}

void nt_put_uint(nt_buf* b, nt_u64 v) {
    char tmp[24];
    int n = 0;
    // Digits come out lowest first and are reversed below; testing at the end makes 0 print one
    // digit.
    do {
        tmp[n++] = (char)('0' + v % 10);
        v /= 10;
    } while (v);
    char out[24];
    for (int i = 0; i < n; ++i)
        out[i] = tmp[n - 1 - i];
    put_bytes(b, out, (nt_u32)n);
}

void nt_put_int(nt_buf* b, long long v) {
    if (v < 0) {
        put_bytes(b, "-", 1);
        // Adding 1 before negating keeps the most negative value from overflowing: -5 becomes 4,
        // then 5.
        nt_put_uint(b, (nt_u64)(-(v + 1)) + 1);
    } else {
        nt_put_uint(b, (nt_u64)v);
    }
}

// One byte of a string as JSON writes it, into `esc`; its length.
static nt_u32 escape_byte(unsigned char c, char esc[6]) {
    static const char hex[] = "0123456789abcdef";
    if (c == '"' || c == '\\') {
        esc[0] = '\\';
        esc[1] = (char)c;
        return 2;
    }
    if (c < 0x20) {
        esc[0] = '\\';
        esc[1] = 'u';
        esc[2] = '0';
        esc[3] = '0';
        esc[4] = hex[c >> 4];
        esc[5] = hex[c & 15];
        return 6;
    }
    esc[0] = (char)c;
    return 1;
}

void nt_put_json_string(nt_buf* b, const char* text, nt_u32 len) {
    char esc[6];
    put_bytes(b, "\"", 1);
    for (nt_u32 i = 0; i < len; ++i)
        put_bytes(b, esc, escape_byte((unsigned char)text[i], esc));
    put_bytes(b, "\"", 1);
}

nt_u32 nt_json_string_len(const char* text, nt_u32 len) {
    char esc[6];
    // Starts at 2 for the quotes and shares escape_byte with the writer so that both agree: a"b
    // counts 2 + 1 + 2 + 1 = 6.
    nt_u32 total = 2;
    for (nt_u32 i = 0; i < len; ++i)
        total += escape_byte((unsigned char)text[i], esc);
    return total;
}

nt_u64 nt_pack(nt_u32 addr, nt_u32 len) {
    // The address fills the high half: 0x10000 with length 5 packs to 0x0001000000000005.
    return ((nt_u64)addr << 32) | len;
}

nt_u64 nt_pack_buf(const nt_buf* b) {
    return nt_pack((nt_u32)(nt_size)b->p, b->len);
}

nt_u64 nt_reply_ok(nt_span request_id, const char* data_json, nt_u32 data_len) {
    // The fixed text takes 41 bytes, so 64 spare bytes avoid a regrowth. The id and data_json are
    // copied as they are and must already be valid JSON content.
    nt_buf b = nt_buf_new(64 + request_id.len + data_len);
    nt_put(&b, "{\"v\":1,\"request_id\":\"");
    nt_put_span(&b, request_id);
    nt_put(&b, "\",\"ok\":true,\"data\":");
    put_bytes(&b, data_json, data_len);
    nt_put(&b, "}");
    return nt_pack_buf(&b);
}

nt_u64 nt_reply_error(nt_span request_id, const char* code, const char* message) {
    // Only a starting size, as the buffer grows for longer messages. Unlike the id, code and
    // message are plain text and get escaped here.
    nt_buf b = nt_buf_new(128);
    nt_put(&b, "{\"v\":1,\"request_id\":\"");
    nt_put_span(&b, request_id);
    nt_put(&b, "\",\"ok\":false,\"error\":{\"code\":");
    nt_u32 n = 0;
    while (code[n])
        ++n;
    nt_put_json_string(&b, code, n);
    nt_put(&b, ",\"message\":");
    n = 0;
    while (message[n])
        ++n;
    nt_put_json_string(&b, message, n);
    nt_put(&b, ",\"retryable\":false}}");
    return nt_pack_buf(&b);
}
