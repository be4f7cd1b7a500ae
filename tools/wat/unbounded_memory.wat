;; A memory without a declared maximum. Each dispatch tries to grow it by 1024 pages (past 64 MiB) and
;; answers request 00000000-0000-4000-8000-000000000001 with {"grown":false} when the grow failed,
;; {"grown":true} when it succeeded.
(module
  (memory (export "memory") 1)
  (data (i32.const 0) "{\"v\":1,\"request_id\":\"00000000-0000-4000-8000-000000000001\",\"ok\":true,\"data\":{\"grown\":false}}")
  (data (i32.const 256) "{\"v\":1,\"request_id\":\"00000000-0000-4000-8000-000000000001\",\"ok\":true,\"data\":{\"grown\":true}}")
  (func (export "nembra_alloc") (param i32) (result i32) i32.const 4096)
  (func (export "nembra_dealloc") (param i32 i32))
  (func (export "nembra_dispatch") (param i32 i32) (result i64)
    (if (result i64) (i32.eq (memory.grow (i32.const 1024)) (i32.const -1))
      (then (i64.const 92))
      (else (i64.or (i64.shl (i64.const 256) (i64.const 32)) (i64.const 91))))))
