// Helpers of the demo tools, on top of nembra_tool.h: reading JSON members and strings, numbers,
// base64, capability requests and UI tree nodes.
#pragma once

#include "nembra_tool.h"

// A string literal and its length in bytes.
#define DK_LIT(s) s, (nt_u32)(sizeof(s) - 1)

nt_u32 dk_len(const char* text);

// The value of a member of the object `obj` itself (nested objects are not searched); empty when absent.
nt_span dk_member(nt_span obj, const char* key);
// The raw content of a JSON string value (quotes removed), or an empty span with p == 0 when `v` is not a
// string.
nt_span dk_string_content(nt_span v);
// Decodes the content of a JSON string (escapes, \u sequences and surrogate pairs) into UTF-8; returns the
// length written, at most `cap` (the rest is dropped at a character boundary).
nt_u32 dk_unescape(nt_span content, char* out, nt_u32 cap);
int dk_is_true(nt_span v);
// A JSON number (integer or not); 0 when `v` is not a number.
int dk_parse_number(nt_span v, double* out);
// Writes a finite number: integers in decimal, others with up to 10 decimals, trailing zeros removed.
void dk_put_number(nt_buf* b, double v);

// Standard base64 with padding.
nt_u32 dk_base64_encoded_len(nt_u32 n);
void dk_base64_encode(const unsigned char* in, nt_u32 n, char* out);
// 0 on malformed input; otherwise 1 and the decoded length.
int dk_base64_decode(nt_span in, unsigned char* out, nt_u32 cap, nt_u32* out_len);

// Queues a capability request {"request_id","capability","payload"} through host_enqueue; the id is
// written to `id_out` (37 bytes with the final NUL). Returns 0 when queued.
int dk_request(const char* capability, const char* payload, nt_u32 payload_len, char* id_out);

// A capability.result payload read against the request a tool waits for (`pending_id`, 36 bytes).
typedef enum { DK_RESULT_OTHER, DK_RESULT_OK, DK_RESULT_FAILED } dk_result;
// DK_RESULT_OK with the result's "data", DK_RESULT_FAILED with its error "code" (string content), or
// DK_RESULT_OTHER when the result is for another request.
dk_result dk_capability_result(nt_span payload, const char* pending_id, nt_span* data_or_code);

// UI nodes: dk_open writes {"type":..,"key":..,"props":<props>,"children":[ and dk_close the end; dk_leaf
// writes a node without children. `props` is a JSON object text. Separate siblings with dk_comma.
void dk_open(nt_buf* b, const char* type, const char* key, const char* props, nt_u32 props_len);
void dk_close(nt_buf* b);
void dk_leaf(nt_buf* b, const char* type, const char* key, const char* props, nt_u32 props_len);
void dk_comma(nt_buf* b);
// Common leaves.
void dk_text(nt_buf* b, const char* key, const char* text, nt_u32 len);
void dk_heading(nt_buf* b, const char* key, const char* text, int level);
void dk_button(nt_buf* b, const char* key, const char* label, int disabled);
void dk_alert(nt_buf* b, const char* key, const char* severity, const char* text, nt_u32 len);

// Whether the bytes are valid UTF-8 (no overlong forms, no surrogates).
int dk_valid_utf8(const unsigned char* s, nt_u32 n);
// Unicode characters in UTF-8 text.
nt_u32 dk_count_chars(const char* s, nt_u32 n);

// A tool's whole reply must stay under 1 MiB: texts shown in a field are kept below this written size.
#define DK_MAX_SHOWN_JSON 600000u

// The reply to a request that only changes state: {"v":1,"request_id":..,"ok":true,"data":{}}.
nt_u64 dk_ok_empty(nt_span request_id);
