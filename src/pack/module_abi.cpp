/*
 * Decides whether a WebAssembly module has the interface the host drives, in two passes over the
 * same bytes. check_module_abi first has wasmtime validate the whole module; Walk then reads the
 * sections with Reader and collects types, functions, memories and exports as index tables. Once
 * the last section is read, interface_rules resolves the exported names through those tables and
 * compares signatures. Walk skips code and data and leaves section order to the validator, so its
 * answer counts only after validation has passed.
 */
#include "pack/module_abi.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <wasmtime.hh>

#include "pack/module_features.hpp"

namespace nembra::pack {
namespace {

// The fixed preamble a module must begin with. Walk starts reading at byte 8, relying on this
// comparison and the size test before it.
constexpr std::uint8_t kHeader[8] = {0x00, 0x61, 0x73, 0x6D, 0x01, 0x00, 0x00, 0x00};

// One engine for the process, configured with the tool engine's feature set. Only its validator is used;
// wasmtime engines are thread-safe.
wasmtime::Engine& validation_engine() {
    // Built once, on the first call, even when threads race to it. If the lambda throws, the next
    // call tries again.
    static wasmtime::Engine engine = [] {
        wasmtime::Config config;
        apply_module_features(config);
        // Serial: validation is cheap, and a parallel one starts a process-wide thread pool that a child
        // forked afterwards (the library's crash tests, any fork without exec) inherits dead and waits on.
        config.parallel_compilation(false);
        return wasmtime::Engine(std::move(config));
    }();
    return engine;
}

// Bounds-checked reader over one section's payload.
class Reader {
public:
    // Requires p <= end. Each read keeps that true, so left() cannot wrap.
    Reader(const std::uint8_t* p, const std::uint8_t* end) : p_(p), end_(end) {}
    bool done() const { return p_ == end_; }
    std::size_t left() const { return static_cast<std::size_t>(end_ - p_); }
    const std::uint8_t* pos() const { return p_; }

    bool byte(std::uint8_t& out) {
        if (p_ == end_) return false;
        out = *p_++;
        return true;
    }
    bool peek(std::uint8_t& out) const {
        if (p_ == end_) return false;
        out = *p_;
        return true;
    }
    bool uleb(std::uint64_t& out, unsigned max_bits) {
        out = 0;
        // At most ceil(max_bits / 7) bytes: a continuation bit on the last one is an error, never a shift
        // past the width.
        for (unsigned shift = 0; shift < max_bits; shift += 7) {
            std::uint8_t b;
            if (!byte(b)) return false;
            out |= static_cast<std::uint64_t>(b & 0x7F) << shift;
            // The last permitted byte may carry only the bits that still fit. With max_bits 32 the
            // fifth byte has shift 28, so b >> 4 must be zero: 0x0F passes and 0x10 is refused.
            // Earlier bytes satisfy shift + 7 <= max_bits and need no such test.
            if (!(b & 0x80)) return shift + 7 <= max_bits || (b >> (max_bits - shift)) == 0;
        }
        return false;
    }
    bool u32(std::uint32_t& out) {
        std::uint64_t v;
        if (!uleb(v, 32)) return false;
        out = static_cast<std::uint32_t>(v);
        return true;
    }
    // Signed 33-bit heap type index: read and dropped.
    bool skip_s33() {
        // Five bytes of seven bits give 35, enough for 33, so a fifth byte that asks for another
        // is an error.
        for (int i = 0; i < 5; ++i) {
            std::uint8_t b;
            if (!byte(b)) return false;
            if (!(b & 0x80)) return true;
        }
        return false;
    }
    bool name(std::string& out) {
        std::uint32_t n;
        if (!u32(n) || n > left()) return false;
        out.assign(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        return true;
    }

private:
    const std::uint8_t* p_;
    const std::uint8_t* end_;
};

// A value type as its encoded bytes, so that reference types compare exactly too.
bool value_type(Reader& r, std::string& out) {
    std::uint8_t b;
    if (!r.byte(b)) return false;
    out.assign(1, static_cast<char>(b));
    // These two prefixes are reference types followed by a heap type. Its bytes are kept with the
    // prefix, so 0x64 0x00 and 0x64 0x01 differ, where the prefix alone would make references to
    // types 0 and 1 look equal.
    if (b == 0x63 || b == 0x64) {
        const std::uint8_t* start = r.pos();
        if (!r.skip_s33()) return false;
        out.append(reinterpret_cast<const char*>(start), static_cast<std::size_t>(r.pos() - start));
    }
    return true;
}

struct FuncType {
    std::vector<std::string> params;
    std::vector<std::string> results;
};

bool value_types(Reader& r, std::vector<std::string>& out) {
    std::uint32_t n;
    // Each type takes at least one byte, so a count above left() cannot be met. Refusing it before
    // the resize keeps a tiny section from requesting a huge allocation.
    if (!r.u32(n) || n > r.left()) return false;
    out.resize(n);
    for (auto& t : out)
        if (!value_type(r, t)) return false;
    return true;
}

struct Limits {
    bool has_max = false;
    bool shared = false;
    bool is64 = false;
    bool custom_page = false;
    std::uint64_t min = 0;
    std::uint64_t max = 0;
};

bool limits(Reader& r, Limits& out, bool memory) {
    std::uint8_t flags;
    if (!r.byte(flags)) return false;
    // Only the low four flag bits are known. For a memory, flags 0x05 mean a maximum and 64-bit
    // bounds, so min and max may then take up to ten bytes each instead of five.
    if (flags & ~0x0Fu) return false;
    out.has_max = flags & 0x01;
    out.shared = flags & 0x02;
    out.is64 = flags & 0x04;
    out.custom_page = memory && (flags & 0x08);
    if (!memory && (flags & 0x08)) return false;
    const unsigned bits = out.is64 ? 64 : 32;
    if (!r.uleb(out.min, bits)) return false;
    if (out.has_max && !r.uleb(out.max, bits)) return false;
    // The page size exponent is read only to move past it, so that the next memory entry starts at
    // the right byte; interface_rules refuses such a memory anyway.
    if (out.custom_page) {
        std::uint32_t log2;
        if (!r.u32(log2)) return false;
    }
    return true;
}

enum class Kind : std::uint8_t { Func = 0, Table = 1, Memory = 2, Global = 3, Tag = 4 };

struct Export {
    std::uint8_t kind;
    std::uint32_t index;
};

const std::vector<std::string> kI32{std::string(1, '\x7F')};
const std::vector<std::string> kI32I32{std::string(1, '\x7F'), std::string(1, '\x7F')};
const std::vector<std::string> kI64{std::string(1, '\x7E')};

class Walk {
public:
    bool run(ByteView module) {
        Reader r(module.data() + 8, module.data() + module.size());
        while (!r.done()) {
            std::uint8_t id;
            std::uint32_t size;
            if (!r.byte(id) || !r.u32(size) || size > r.left()) return false;
            // Each section gets its own reader, bounded to its payload, so a wrong count cannot
            // run into the next section. The outer reader moves on before the payload is parsed,
            // however much of it s consumes.
            Reader s(r.pos(), r.pos() + size);
            Reader skip(r.pos() + size, module.data() + module.size());
            r = skip;
            switch (id) {
            case 1:
                if (!types(s)) return false;
                break;
            case 2:
                if (!imports(s)) return false;
                break;
            case 3:
                if (!functions(s)) return false;
                break;
            case 4:
                if (!tables(s)) return false;
                break;
            case 5:
                if (!memory_section(s)) return false;
                break;
            case 7:
                if (!export_section(s)) return false;
                break;
            case 8:
                return false; // a start function
            default:
                break;
            }
        }
        return interface_rules();
    }

private:
    std::vector<FuncType> types_;
    // Type index of each function, in function index order: the import first, if there is one,
    // then the module's own. With host_enqueue imported, the first defined function is number 1.
    std::vector<std::uint32_t> functions_;
    std::vector<Limits> memories_;
    std::map<std::string, Export> exports_;
    bool saw_import_ = false;

    bool types(Reader& r) {
        std::uint32_t count;
        if (!r.u32(count)) return false;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint8_t form;
            if (!r.byte(form)) return false;
            // Groups of one keep positions in types_ equal to WebAssembly type indexes, since each
            // pass of the loop adds exactly one type. A larger group would define several per
            // entry and shift the later indexes.
            if (form == 0x4E) { // explicit recursion group: exactly one type
                std::uint32_t n;
                if (!r.u32(n) || n != 1 || !r.byte(form)) return false;
            }
            if (form == 0x50) return false; // open (non-final) subtype
            if (form == 0x4F) {             // final subtype: no declared supertype
                std::uint32_t supers;
                if (!r.u32(supers) || supers != 0 || !r.byte(form)) return false;
            }
            if (form != 0x60) return false; // struct, array, continuation or anything else
            FuncType t;
            if (!value_types(r, t.params) || !value_types(r, t.results)) return false;
            types_.push_back(std::move(t));
        }
        return true;
    }

    // One import: nembra_v1.host_enqueue, a function of type (i32, i32) -> (i32), at most once.
    bool host_enqueue(std::string_view module, std::string_view field, std::uint8_t kind,
                      std::uint32_t index) {
        if (module != "nembra_v1" || field != "host_enqueue" || saw_import_) return false;
        if (kind != static_cast<std::uint8_t>(Kind::Func)) return false;
        if (index >= types_.size() || types_[index].params != kI32I32 || types_[index].results != kI32)
            return false;
        saw_import_ = true;
        // An imported function takes the lowest index. Without this entry, function_export would
        // look one function too far in a module that has the import.
        functions_.push_back(index);
        return true;
    }

    // A function import's type; any other kind of import is refused before its type is read.
    static bool import_type(Reader& r, std::uint8_t& kind, std::uint32_t& index) {
        return r.byte(kind) && kind == static_cast<std::uint8_t>(Kind::Func) && r.u32(index);
    }

    bool imports(Reader& r) {
        std::uint32_t count;
        if (!r.u32(count)) return false;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string module, field;
            if (!r.name(module) || !r.name(field)) return false;
            // The compact import encoding (an empty field name followed by 0x7F or 0x7E) passes wasmtime's
            // validator whatever its configuration, but wasmtime cannot compile it: refused here.
            std::uint8_t next = 0, kind = 0;
            if (field.empty() && r.peek(next) && (next == 0x7F || next == 0x7E)) return false;
            std::uint32_t index = 0;
            if (!import_type(r, kind, index) || !host_enqueue(module, field, kind, index)) return false;
        }
        return true;
    }

    bool functions(Reader& r) {
        std::uint32_t count;
        if (!r.u32(count) || count > r.left()) return false;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::uint32_t index;
            if (!r.u32(index)) return false;
            functions_.push_back(index);
        }
        return true;
    }

    bool tables(Reader& r) {
        std::uint32_t count;
        if (!r.u32(count)) return false;
        if (count == 0) return true;
        if (count > 1) return false;
        std::uint8_t first;
        if (!r.peek(first)) return false;
        // Peeked, not read, because this byte may also start a plain table type. The initialiser
        // expression after the limits stays unread, which works because a second table has already
        // been refused.
        if (first == 0x40) { // table with an initialiser expression: 0x40 0x00 tabletype expr
            std::uint8_t b;
            r.byte(b);
            if (!r.byte(b) || b != 0x00) return false;
        }
        std::string element;
        Limits l;
        if (!value_type(r, element) || !limits(r, l, false)) return false;
        // The maximum has to be declared: min 10 with max 100 passes, while min 10 alone is
        // refused because the table would have no stated bound on growth.
        return !l.is64 && !l.shared && l.has_max && l.max <= 65'536 && l.max >= l.min;
    }

    bool memory_section(Reader& r) {
        std::uint32_t count;
        if (!r.u32(count) || count > r.left()) return false;
        for (std::uint32_t i = 0; i < count; ++i) {
            Limits l;
            if (!limits(r, l, true)) return false;
            memories_.push_back(l);
        }
        return true;
    }

    bool export_section(Reader& r) {
        std::uint32_t count;
        if (!r.u32(count)) return false;
        for (std::uint32_t i = 0; i < count; ++i) {
            std::string name;
            Export e{};
            if (!r.name(name) || !r.byte(e.kind) || !r.u32(e.index)) return false;
            // Assignment would keep the last of two equal names, but validation has already
            // refused duplicate export names.
            exports_[std::move(name)] = e;
        }
        return true;
    }

    bool function_export(const char* name, const std::vector<std::string>& params,
                         const std::vector<std::string>& results) const {
        // Goes from name to function index to type index to signature, checking each index before
        // use. If nembra_alloc exports function 3 and functions_[3] is 2, then types_[2] must be
        // (i32) -> (i32).
        auto it = exports_.find(name);
        if (it == exports_.end() || it->second.kind != static_cast<std::uint8_t>(Kind::Func)) return false;
        if (it->second.index >= functions_.size()) return false;
        const std::uint32_t type = functions_[it->second.index];
        return type < types_.size() && types_[type].params == params && types_[type].results == results;
    }

    bool interface_rules() const {
        for (const auto& [name, e] : exports_) {
            if (name != "memory" && name != "__data_end" && name != "__heap_base" && name != "nembra_alloc" &&
                name != "nembra_dealloc" && name != "nembra_dispatch")
                return false;
            // These two exports are optional but must be globals when present; the other four
            // names are required below.
            if ((name == "__data_end" || name == "__heap_base") &&
                e.kind != static_cast<std::uint8_t>(Kind::Global))
                return false;
        }
        if (memories_.size() != 1) return false;
        const Limits& m = memories_[0];
        // Custom page sizes are refused, so a page is the standard 64 KiB and a max of 1024 caps
        // the memory at 64 MiB.
        if (m.is64 || m.shared || m.custom_page || !m.has_max || m.max > 1024 || m.max < m.min) return false;
        auto mem = exports_.find("memory");
        if (mem == exports_.end() || mem->second.kind != static_cast<std::uint8_t>(Kind::Memory) ||
            mem->second.index != 0)
            return false;
        return function_export("nembra_alloc", kI32, kI32) &&
               function_export("nembra_dealloc", kI32I32, {}) &&
               function_export("nembra_dispatch", kI32I32, kI64);
    }
};

} // namespace

std::expected<void, PackError> check_module_abi(ByteView module) {
    const auto refused = std::unexpected(pack_error(codes::InvalidWasmAbi, "module.wasm"));
    if (module.size() < 8 || module.size() > kMaxModuleBytes ||
        !std::equal(kHeader, kHeader + 8, module.begin()))
        return refused;
    try {
        auto valid = wasmtime::Module::validate(
            validation_engine(),
            wasmtime::Span<uint8_t>(const_cast<std::uint8_t*>(module.data()), module.size()));
        if (!valid) return refused;
    } catch (...) {
        // An exception, for instance while the engine is first built, becomes a refusal instead of
        // reaching the caller.
        return refused;
    }
    Walk walk;
    if (!walk.run(module)) return refused;
    return {};
}

} // namespace nembra::pack
