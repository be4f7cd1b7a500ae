// Freestanding support for the WebAssembly test tools: a bump allocator over the module's memory, the
// host's one import, reading members of a request text and writing JSON replies.
#pragma once

typedef unsigned int nt_u32;
typedef int nt_i32;
typedef unsigned long long nt_u64;
typedef __SIZE_TYPE__ nt_size;

#define NT_EXPORT(name) __attribute__((export_name(name)))

// The module's single import: queues a capability request; 0 when queued, -1 when refused.
__attribute__((import_module("nembra_v1"), import_name("host_enqueue"))) nt_i32 host_enqueue(nt_u32 addr,
                                                                                             nt_u32 len);

void* memcpy(void* dst, const void* src, nt_size n);
void* memmove(void* dst, const void* src, nt_size n);
void* memset(void* dst, int c, nt_size n);
int memcmp(const void* a, const void* b, nt_size n);

// Bump allocation, growing memory as needed; 0 when memory cannot grow. Blocks are 8-byte aligned.
void* nt_alloc(nt_u32 len);
// Forgets every block: for tools that keep nothing between requests (the host has copied the previous
// reply and released both blocks before it asks for the next request block).
void nt_reset_heap(void);
// Moves the bump pointer to at least `addr` (grows memory); 0 on failure.
int nt_reserve_to(nt_u32 addr);
nt_u32 nt_memory_bytes(void);

// A slice of the request text.
typedef struct {
    const char* p;
    nt_u32 len;
} nt_span;

int nt_span_eq(nt_span s, const char* text);
// The end of the JSON value that starts at `i`: a string, object or array whole, any other value up to
// the next delimiter or blank.
nt_u32 nt_skip_value(const char* p, nt_u32 i, nt_u32 end);
// The raw JSON value of the first member named `key` inside `in` (string values include their quotes).
nt_span nt_find(nt_span in, const char* key);
// The content of a string value, without quotes and without unescaping.
nt_span nt_find_string(nt_span in, const char* key);
// A non-negative integer member, or `fallback` when absent.
nt_u32 nt_find_uint(nt_span in, const char* key, nt_u32 fallback);

// The request as the host writes it: {"v":1,"request_id":"...","kind":"...","payload":{...}}.
typedef struct {
    nt_span text;
    nt_span request_id;
    nt_span kind;
    nt_span payload;
} nt_request;

nt_request nt_read_request(nt_u32 addr, nt_u32 len);

// Growing output buffer in module memory.
typedef struct {
    char* p;
    nt_u32 len;
    nt_u32 cap;
} nt_buf;

nt_buf nt_buf_new(nt_u32 cap);
void nt_put(nt_buf* b, const char* text);
void nt_put_span(nt_buf* b, nt_span s);
void nt_put_uint(nt_buf* b, nt_u64 v);
void nt_put_int(nt_buf* b, long long v);
// A JSON string with the escapes JSON requires.
void nt_put_json_string(nt_buf* b, const char* text, nt_u32 len);
// Bytes nt_put_json_string writes for this text, quotes included.
nt_u32 nt_json_string_len(const char* text, nt_u32 len);

nt_u64 nt_pack(nt_u32 addr, nt_u32 len);
nt_u64 nt_pack_buf(const nt_buf* b);
// {"v":1,"request_id":<id>,"ok":true,"data":<data_json>}
nt_u64 nt_reply_ok(nt_span request_id, const char* data_json, nt_u32 data_len);
// {"v":1,"request_id":<id>,"ok":false,"error":{"code":..,"message":..,"retryable":false}}
nt_u64 nt_reply_error(nt_span request_id, const char* code, const char* message);
