// Re-export so the C API symbols end up in the static library.
pub use wasmtime_c_api::*;
