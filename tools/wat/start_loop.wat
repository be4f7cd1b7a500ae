;; A start function that never returns; otherwise the full tool interface.
(module
  (import "nembra_v1" "host_enqueue" (func $enqueue (param i32 i32) (result i32)))
  (memory (export "memory") 1 16)
  (func $spin (loop $l br $l))
  (start $spin)
  (func (export "nembra_alloc") (param i32) (result i32) i32.const 1024)
  (func (export "nembra_dealloc") (param i32 i32))
  (func (export "nembra_dispatch") (param i32 i32) (result i64) i64.const 0))
