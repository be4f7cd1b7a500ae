// The notes tool reading its first notebook while it handles init, as it once did: a start that asks for a
// capability, which the start probe refuses and a workflow run asks about before its first step.
#include "demo_kit.h"

#undef NT_EXPORT
#define NT_EXPORT(name)
#define nembra_dispatch notes_dispatch
#include "../notes/notes.c"
#undef nembra_dispatch
#undef NT_EXPORT
#define NT_EXPORT(name) __attribute__((export_name(name)))

NT_EXPORT("nembra_dispatch") nt_u64 nembra_dispatch(nt_u32 addr, nt_u32 len) {
    if (nt_span_eq(nt_read_request(addr, len).kind, "init")) request_read();
    return notes_dispatch(addr, len);
}
