;; nembra_dispatch with a 32-bit result: the interface check refuses it, the engine's typed lookup too.
(module
  (memory (export "memory") 1 16)
  (func (export "nembra_alloc") (param i32) (result i32) i32.const 1024)
  (func (export "nembra_dealloc") (param i32 i32))
  (func (export "nembra_dispatch") (param i32 i32) (result i32) i32.const 0))
