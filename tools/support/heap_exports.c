// The allocation exports of a tool that keeps nothing between requests: each request starts on an empty
// heap, and blocks are never freed one by one. Linked into every test and demo tool that has no
// allocator of its own.
#include "nembra_tool.h"

NT_EXPORT("nembra_alloc") nt_u32 nembra_alloc(nt_u32 len) {
    nt_reset_heap();
    return (nt_u32)(nt_size)nt_alloc(len);
}

NT_EXPORT("nembra_dealloc") void nembra_dealloc(nt_u32 addr, nt_u32 len) {
    (void)addr;
    (void)len;
}
