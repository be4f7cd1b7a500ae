// Empreinte de fichier: the SHA-256 of a picked file (file.pick, then file.read in chunks), compared
// with an expected fingerprint when one is given.
#include "demo_kit.h"

// SHA-256 (FIPS 180-4), incremental.
typedef struct {
    // Running hash state: sha256_block adds its result to these words, and sha256_hex prints them
    // once the padding is in.
    nt_u32 h[8];
    unsigned char block[64];
    // Bytes waiting in `block`. It stays between 0 and 63 between calls, because sha256_update
    // compresses a full block and resets it at once.
    nt_u32 used;
    nt_u64 total;
} sha256_ctx;

static const nt_u32 K[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// `x` must be an unsigned 32-bit value and `n` between 1 and 31: a shift by 32 would be undefined.
// Both arguments are evaluated twice, so they must have no side effects.
#define ROR(x, n) (((x) >> (n)) | ((x) << (32 - (n))))

static void sha256_init(sha256_ctx* c) {
    static const nt_u32 init[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                   0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(c->h, init, sizeof init);
    c->used = 0;
    c->total = 0;
}

static void sha256_block(sha256_ctx* c, const unsigned char* p) {
    nt_u32 w[64];
    // Words are read big-endian whatever the machine's byte order: bytes 61 62 63 80 give
    // 0x61626380. The casts keep the shift by 24 out of signed int.
    for (int i = 0; i < 16; ++i)
        w[i] = ((nt_u32)p[4 * i] << 24) | ((nt_u32)p[4 * i + 1] << 16) | ((nt_u32)p[4 * i + 2] << 8) |
               p[4 * i + 3];
    for (int i = 16; i < 64; ++i) {
        nt_u32 s0 = ROR(w[i - 15], 7) ^ ROR(w[i - 15], 18) ^ (w[i - 15] >> 3);
        nt_u32 s1 = ROR(w[i - 2], 17) ^ ROR(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    // Rounds work on copies, since the old state is still needed for the additions at the end.
    // `cc` stands for the third word because `c` is the context.
    nt_u32 a = c->h[0], b = c->h[1], cc = c->h[2], d = c->h[3], e = c->h[4], f = c->h[5], g = c->h[6],
           h = c->h[7];
    for (int i = 0; i < 64; ++i) {
        nt_u32 t1 = h + (ROR(e, 6) ^ ROR(e, 11) ^ ROR(e, 25)) + ((e & f) ^ (~e & g)) + K[i] + w[i];
        nt_u32 t2 = (ROR(a, 2) ^ ROR(a, 13) ^ ROR(a, 22)) + ((a & b) ^ (a & cc) ^ (b & cc));
        // The shift runs from h back to a, so a value is copied before it is overwritten; t1 and
        // t2 were taken from the old values beforehand.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = cc;
        cc = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the previous state, rather than replacing it, chains this block to the ones before
    // it.
    c->h[0] += a;
    c->h[1] += b;
    c->h[2] += cc;
    c->h[3] += d;
    c->h[4] += e;
    c->h[5] += f;
    c->h[6] += g;
    c->h[7] += h;
}

// Accepts pieces of any length, and zero bytes change nothing. With 60 bytes waiting and n = 10,
// the first pass takes 4 and compresses the block, the second leaves 6 waiting.
static void sha256_update(sha256_ctx* c, const unsigned char* p, nt_u32 n) {
    c->total += n;
    while (n) {
        nt_u32 take = 64 - c->used < n ? 64 - c->used : n;
        memcpy(c->block + c->used, p, take);
        c->used += take;
        p += take;
        n -= take;
        if (c->used == 64) {
            sha256_block(c, c->block);
            c->used = 0;
        }
    }
}

// Pads the message, then writes 64 lowercase hex digits and a final zero. The padding changes the
// context, so it needs sha256_init before it can hash something else.
static void sha256_hex(sha256_ctx* c, char out[65]) {
    static const char hex[] = "0123456789abcdef";
    // Taken before padding, because sha256_update also counts the padding bytes in `total`.
    nt_u64 bits = c->total * 8;
    unsigned char pad = 0x80;
    sha256_update(c, &pad, 1);
    unsigned char zero = 0;
    // Stops at 56 so that the 8 length bytes end the block exactly. If fewer than 8 bytes remain,
    // the zeros run on into another block: 60 bytes plus 0x80 make 61, 3 zeros fill that block and
    // 56 more start the next.
    while (c->used != 56)
        sha256_update(c, &zero, 1);
    unsigned char len[8];
    for (int i = 0; i < 8; ++i)
        len[i] = (unsigned char)(bits >> (56 - 8 * i));
    // These 8 bytes bring `used` to 64, which compresses the last block; the state is final from
    // here.
    sha256_update(c, len, 8);
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 4; ++k) {
            // High byte first: a word 0xba7816bf is written as "ba7816bf".
            unsigned char byte = (unsigned char)(c->h[i] >> (24 - 8 * k));
            out[8 * i + 2 * k] = hex[byte >> 4];
            out[8 * i + 2 * k + 1] = hex[byte & 15];
        }
    out[64] = 0;
}

// request_chunk spells the same number out in its JSON, so the two must change together.
#define CHUNK 262144u
static unsigned char chunk[CHUNK];
// Kept between host messages: the file arrives over several results, and on_result adds one chunk
// at a time.
static sha256_ctx ctx;
static char handle[65];
static char file_name[256];
static nt_u32 file_name_len;
// `file_size` is what the pick announced and serves for display; the end of the file is decided by
// the read results. `read_so_far` is also the offset of the next read.
static nt_u64 file_size, read_so_far;
// An empty string means no result yet, which is how render decides whether to show the card and
// the comparison.
static char digest[65];
// Kept as typed, spaces and capitals included; matches_expected ignores both when it compares.
static char expected[160];
static nt_u32 expected_len;
// Given to dk_request when asking and to dk_capability_result when an answer comes, to tell this
// request's result from others.
static char pending_id[37];
static enum { IDLE, PICKING, READING } pending;
static const char* status = "Choisissez un fichier pour calculer son empreinte SHA-256.";
static const char* severity = "info";

static void fail(const char* message) {
    pending = IDLE;
    status = message;
    severity = "error";
}

// Asks for the piece that starts at `read_so_far`, so that count must be updated before the call.
// A refusal ends the operation through fail, which enables the button again.
static void request_chunk(void) {
    nt_buf p = nt_buf_new(160);
    nt_put(&p, "{\"handle\":\"");
    nt_put(&p, handle);
    nt_put(&p, "\",\"length\":262144,\"offset\":");
    nt_put_uint(&p, read_so_far);
    nt_put(&p, "}");
    if (dk_request("file.read", p.p, p.len, pending_id) == 0)
        pending = READING;
    else
        fail("Lecture refusée par l’hôte.");
}

static void on_result(nt_span payload) {
    nt_span data;
    if (pending == IDLE) return;
    dk_result result = dk_capability_result(payload, pending_id, &data);
    // A result for another request leaves the state alone, so the awaited one can still arrive.
    if (result == DK_RESULT_OTHER) return;
    if (result == DK_RESULT_FAILED) {
        nt_span code = data;
        if (nt_span_eq(code, "CANCELLED")) {
            pending = IDLE;
            status = "Aucun fichier choisi.";
            severity = "info";
        } else if (nt_span_eq(code, "QUOTA")) {
            fail("Fichier trop volumineux (10 Mo au plus).");
        } else if (nt_span_eq(code, "PERMISSION")) {
            fail("Accès au fichier refusé.");
        } else {
            fail("Le fichier n’a pas pu être lu.");
        }
        return;
    }
    if (pending == PICKING) {
        nt_span h = dk_string_content(dk_member(data, "handle"));
        nt_span name = dk_string_content(dk_member(data, "name"));
        double size = 0;
        // The length must be exactly 64 because the copy below takes a fixed 64 bytes.
        if (h.len != 64 || !dk_parse_number(dk_member(data, "size"), &size))
            return fail("Réponse de l’hôte invalide.");
        memcpy(handle, h.p, 64);
        handle[64] = 0;
        file_name_len = name.p ? dk_unescape(name, file_name, sizeof file_name) : 0;
        file_size = (nt_u64)size;
        read_so_far = 0;
        // Clears the former result, so it is not shown beside the new file's name while that file
        // is read.
        digest[0] = 0;
        // Must come before the first chunk: the context still holds the padded state of the
        // previous file.
        sha256_init(&ctx);
        status = "Calcul de l’empreinte…";
        severity = "info";
        request_chunk();
        return;
    }
    nt_span b64 = dk_string_content(dk_member(data, "data_base64"));
    nt_u32 n = 0;
    if (!b64.p || !dk_base64_decode(b64, chunk, CHUNK, &n)) return fail("Réponse de l’hôte invalide.");
    sha256_update(&ctx, chunk, n);
    read_so_far += n;
    // An empty chunk also ends the reading; otherwise the same offset would be asked for again and
    // again. An empty file thus gets the digest of zero bytes.
    if (dk_is_true(dk_member(data, "eof")) || n == 0) {
        sha256_hex(&ctx, digest);
        pending = IDLE;
        status = "Empreinte calculée.";
        severity = "success";
    } else {
        request_chunk();
    }
}

// Compares without regard to white space or letter case: "BA 78" is read as "ba78". Exactly 64
// digits must match, so a correct beginning is not enough.
static int matches_expected(void) {
    nt_u32 j = 0;
    for (nt_u32 i = 0; i < expected_len; ++i) {
        char c = expected[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') continue;
        if (c >= 'A' && c <= 'F') c = (char)(c - 'A' + 'a');
        // The bound is tested first, so a 65th digit is refused before `digest` is indexed with
        // it.
        if (j >= 64 || c != digest[j]) return 0;
        ++j;
    }
    return j == 64;
}

static nt_u64 render(nt_span rid) {
    nt_buf t = nt_buf_new(2048);
    dk_open(&t, "column", "root", DK_LIT("{\"gap\":12}"));
    dk_heading(&t, "titre", "Empreinte de fichier", 1);
    dk_comma(&t);
    const char* intro = "Calcule l’empreinte SHA-256 d’un fichier pour vérifier qu’il n’a pas été modifié.";
    dk_text(&t, "intro", intro, dk_len(intro));
    dk_comma(&t);
    dk_button(&t, "choisir", pending == IDLE ? "Choisir un fichier" : "Calcul en cours…", pending != IDLE);
    if (file_name_len) {
        dk_comma(&t);
        nt_buf line = nt_buf_new(320);
        nt_put(&line, "Fichier : ");
        nt_span n = {file_name, file_name_len};
        nt_put_span(&line, n);
        nt_put(&line, " (");
        nt_put_uint(&line, file_size);
        nt_put(&line, " octets)");
        dk_text(&t, "fichier", line.p, line.len);
    }
    // A size of zero is left out because it divides below. Multiplying first keeps the fraction:
    // 262144 of 1048576 bytes gives 25.
    if (pending == READING && file_size) {
        dk_comma(&t);
        nt_buf p = nt_buf_new(64);
        nt_put(&p, "{\"label\":\"Progression\",\"value\":");
        nt_put_uint(&p, read_so_far * 100 / file_size);
        nt_put(&p, "}");
        dk_leaf(&t, "progress", "progression", p.p, p.len);
    }
    if (digest[0]) {
        dk_comma(&t);
        dk_open(&t, "card", "resultat", DK_LIT("{\"title\":\"SHA-256\"}"));
        dk_text(&t, "empreinte", digest, 64);
        dk_close(&t);
    }
    dk_comma(&t);
    nt_buf p = nt_buf_new(96 + expected_len * 2);
    nt_put(&p, "{\"label\":\"Empreinte attendue (facultatif)\",\"placeholder\":\"64 caractères "
               "hexadécimaux\",\"value\":");
    nt_put_json_string(&p, expected, expected_len);
    nt_put(&p, "}");
    dk_leaf(&t, "input", "attendue", p.p, p.len);
    if (digest[0] && expected_len) {
        dk_comma(&t);
        if (matches_expected()) {
            const char* ok = "Les empreintes correspondent : le fichier est intact.";
            dk_alert(&t, "comparaison", "success", ok, dk_len(ok));
        } else {
            const char* ko = "Les empreintes diffèrent : le fichier n’est pas celui attendu.";
            dk_alert(&t, "comparaison", "error", ko, dk_len(ko));
        }
    }
    dk_comma(&t);
    dk_alert(&t, "etat", severity, status, dk_len(status));
    dk_close(&t);
    return nt_reply_ok(rid, t.p, t.len);
}

// Changes state and sends an empty reply; the new state appears at the next render. The expected
// fingerprint can be edited during a calculation, since it plays no part in the hashing.
static nt_u64 ui_event(nt_span rid, nt_span payload) {
    nt_span key = dk_string_content(dk_member(payload, "node_key"));
    if (nt_span_eq(key, "attendue")) {
        nt_span value = dk_string_content(dk_member(payload, "value"));
        if (value.p) expected_len = dk_unescape(value, expected, sizeof expected);
    } else if (nt_span_eq(key, "choisir") && pending == IDLE) {
        if (dk_request("file.pick", DK_LIT("{}"), pending_id) == 0) {
            pending = PICKING;
            status = "Choix du fichier…";
            severity = "info";
        } else {
            fail("Sélection de fichier refusée par l’hôte.");
        }
    }
    return dk_ok_empty(rid);
}

// Hashes a given text in a local context, so a file being read in the UI is not disturbed.
static nt_u64 invoke(nt_span rid, nt_span payload) {
    if (!nt_span_eq(dk_string_content(dk_member(payload, "action_id")), "sha256_text"))
        return nt_reply_error(rid, "UNKNOWN_ACTION", "Action inconnue.");
    nt_span value = dk_string_content(dk_member(dk_member(payload, "input"), "text"));
    if (!value.p) return nt_reply_error(rid, "INVALID_INPUT", "Le champ text doit être un texte.");
    // The extra byte keeps the request above zero for an empty text.
    char* buf = nt_alloc(value.len + 1);
    if (!buf) return nt_reply_error(rid, "INVALID_INPUT", "Texte trop long.");
    // JSON escapes shrink when decoded (\n goes from 2 bytes to 1), so the written length is
    // enough room.
    nt_u32 n = dk_unescape(value, buf, value.len);
    sha256_ctx c;
    sha256_init(&c);
    sha256_update(&c, (const unsigned char*)buf, n);
    char hex[65];
    sha256_hex(&c, hex);
    nt_buf d = nt_buf_new(96);
    nt_put(&d, "{\"sha256\":\"");
    nt_put(&d, hex);
    nt_put(&d, "\"}");
    return nt_reply_ok(rid, d.p, d.len);
}

// Unknown kinds get an empty success reply. A capability result does too: what it changed is seen
// at the next render.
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
