/*
 * Builds a tool catalogue from source folders and answers searches and lookups over it.
 * Catalogue::build joins the listing's entries with their manifest, contract, module and assets,
 * then zips, hashes, signs, verifies and writes one package per version. packages_ owns the
 * results by id and version, while latest_ points at one of them per id; search and find_latest
 * read latest_, and find reads packages_. A refused source or package ends the build with an error
 * text. A search cursor is tied to its query, so the next page must be asked for with the same
 * parameters.
 */
#include "devserver/catalogue.hpp"

#include <algorithm>

#include <sodium.h>

#include "contract/validation.hpp"
#include "devserver/dev_keys.hpp"
#include "pack/package.hpp"
#include "platform/files.hpp"
#include "verify/descriptor.hpp"

namespace nembra::devserver {
namespace fs = std::filesystem;

namespace {

// Sources are small (the largest is a module of some tens of KiB); the bound only guards against a wrong
// path.
std::expected<std::string, std::string> read_text(const fs::path& path) {
    auto bytes = platform::read_file_limited(path, 32 * 1024 * 1024);
    if (!bytes) return std::unexpected(path.string() + ": " + bytes.error());
    return std::move(*bytes);
}

std::expected<Json, std::string> read_json(const fs::path& path) {
    auto text = read_text(path);
    if (!text) return std::unexpected(text.error());
    auto value = common::parse_strict(*text);
    if (!value) return std::unexpected(path.string() + ": " + value.error().message);
    return std::move(*value);
}

Bytes to_bytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}

// Folds A to Z alone, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
// through unchanged.
std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string base64url(std::string_view bytes) {
    // The encoded length counts libsodium's terminating zero byte, which the resize below cuts off
    // again.
    std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(out.find('\0'));
    return out;
}

std::optional<std::string> unbase64url(std::string_view text) {
    // Decoded text is shorter than its base64 form, so a buffer of the input's size is enough; len
    // then gives the real size. With no end pointer passed, leftover characters that don't decode
    // make the call fail.
    std::string out(text.size(), '\0');
    std::size_t len = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                          nullptr, &len, nullptr, sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return std::nullopt;
    out.resize(len);
    return out;
}

// A cursor names the offset of the next page and the query it belongs to.
std::string query_tag(const SearchParams& p) {
    // The offset is left out, so the pages of one query share a tag. q is hashed as typed, before
    // search trims and folds it: "Zip" and "zip" find the same tools but don't accept each other's
    // cursors.
    return verify::sha256_hex(p.sort + '\n' + p.q + '\n' + p.category + '\n' + std::to_string(p.limit))
        .substr(0, 16);
}

std::string make_cursor(const SearchParams& p, std::size_t offset) {
    return base64url("page:" + std::to_string(offset) + ":" + query_tag(p));
}

// Reverses make_cursor, giving nothing for text that doesn't decode, has another shape or carries
// another query's tag. In "page:20:" plus the tag, the second colon is at index 7, so the digits
// are the two characters from index 5.
std::optional<std::size_t> read_cursor(const SearchParams& p, std::string_view cursor) {
    auto text = unbase64url(cursor);
    if (!text || !text->starts_with("page:")) return std::nullopt;
    const auto colon = text->find(':', 5);
    if (colon == std::string::npos || text->substr(colon + 1) != query_tag(p)) return std::nullopt;
    const std::string digits = text->substr(5, colon - 5);
    // Nine digits at most keep the value below 1,000,000,000, so stoul can't overflow or throw.
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), ::isdigit))
        return std::nullopt;
    return static_cast<std::size_t>(std::stoul(digits));
}

// The needle must arrive already lower-cased, as search passes it, because it isn't folded here.
// An empty one matches everything.
bool matches(const Package& p, const std::string& needle) {
    if (needle.empty()) return true;
    const auto& t = p.detail.tool;
    if (lower_ascii(t.name).find(needle) != std::string::npos) return true;
    if (lower_ascii(t.summary).find(needle) != std::string::npos) return true;
    if (t.id.find(needle) != std::string::npos) return true;
    for (const auto& tag : t.tags)
        if (lower_ascii(tag).find(needle) != std::string::npos) return true;
    return false;
}

std::string trim(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    // A first non-blank character exists here, so the search from the end finds one too. For "  ab
    // " the positions are 2 and 3, giving a length of 2.
    return std::string(s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1));
}

struct VersionSpec {
    std::string version;
    std::uint64_t published_at = 0;
};

// Reads either a "versions" array or a single version and published_at on the entry itself; when
// the array is present, the entry's own pair is ignored. An empty array is an error, so a
// successful result holds at least one version, which build relies on.
std::expected<std::vector<VersionSpec>, std::string> versions_of(const Json& entry) {
    std::vector<VersionSpec> out;
    auto one = [&](const Json& v) -> bool {
        if (!v.is_object() || !v.contains("version") || !v["version"].is_string() ||
            !v.contains("published_at") || !v["published_at"].is_number_unsigned())
            return false;
        out.push_back({v["version"].get<std::string>(), v["published_at"].get<std::uint64_t>()});
        return true;
    };
    if (entry.contains("versions")) {
        if (!entry["versions"].is_array() || entry["versions"].empty())
            return std::unexpected("bad versions");
        for (const auto& v : entry["versions"])
            if (!one(v)) return std::unexpected("bad version entry");
    } else if (!one(entry)) {
        return std::unexpected("missing version or published_at");
    }
    return out;
}

} // namespace

std::expected<Catalogue, std::string> Catalogue::build(const CatalogueSources& sources,
                                                       const verify::HostTrust& trust, std::uint64_t now) {
    auto listing = read_json(sources.listing);
    if (!listing) return std::unexpected(listing.error());
    if (!listing->is_object() || !listing->contains("entries") || !(*listing)["entries"].is_array())
        return std::unexpected(sources.listing.string() + ": no entries array");

    static const char* const kOverrides[] = {"name", "summary", "description", "category", "tags", "seo"};
    const DevKey& release = dev_keys().release;
    Catalogue catalogue;
    for (const Json& entry : (*listing)["entries"]) {
        if (!entry.is_object() || !entry.contains("tool") || !entry["tool"].is_string())
            return std::unexpected("catalogue entry without a tool folder");
        const std::string tool = entry["tool"].get<std::string>();
        const fs::path base = sources.tools_dir / tool;
        auto manifest = read_json(base / "manifest.json");
        if (!manifest) return std::unexpected(manifest.error());
        auto contract = read_json(base / "contract.json");
        if (!contract) return std::unexpected(contract.error());
        // An entry may give its own id, so one tool folder can be listed several times under
        // different ids. The id goes into both manifest and contract to keep the two in agreement.
        const std::string id = entry.value("id", (*manifest)["id"].get<std::string>());
        const std::string label = tool + " as " + id;
        (*manifest)["id"] = id;
        (*contract)["tool_id"] = id;
        // An override replaces the manifest's whole value, so tags are swapped rather than merged.
        // The result still has to pass validate_manifest below.
        for (const char* key : kOverrides)
            if (entry.contains(key)) (*manifest)[key] = entry[key];

        // The module is named after the tool folder, not the id, so entries sharing a folder share
        // the module.
        auto module = read_text(sources.modules_dir / (tool + ".wasm"));
        if (!module)
            return std::unexpected(label + ": " + module.error() + " (build the nembra_tools target)");
        std::map<std::string, Bytes> assets;
        std::error_code ec;
        // If the folder can't be opened, the loop body doesn't run and ec is reported after it.
        // Subfolders are skipped, not searched.
        for (const auto& file : fs::directory_iterator(base / "assets", ec)) {
            if (!file.is_regular_file()) continue;
            auto bytes = read_text(file.path());
            if (!bytes) return std::unexpected(bytes.error());
            assets["assets/" + file.path().filename().string()] = to_bytes(*bytes);
        }
        if (ec) return std::unexpected(label + ": no assets folder");

        auto versions = versions_of(entry);
        if (!versions) return std::unexpected(label + ": " + versions.error());
        // Points into catalogue.packages_, as latest_ does later, so that container must keep its
        // elements in place while it grows and when the catalogue is moved out.
        const Package* newest = nullptr;
        for (const VersionSpec& spec : *versions) {
            // Works on a copy, so one version's number doesn't carry over into the shared
            // manifest.
            Json m = *manifest;
            m["version"] = spec.version;
            auto checked_manifest = contract::validate_manifest(m);
            if (!checked_manifest)
                return std::unexpected(label + " " + spec.version + ": manifest refused (" +
                                       checked_manifest.error().front().message + ")");
            // Repeated for each version because the checked contract is moved into that version's
            // detail below.
            auto checked_contract = contract::validate_contract(*contract);
            if (!checked_contract)
                return std::unexpected(label + ": contract refused (" +
                                       checked_contract.error().front().message + ")");

            std::map<std::string, Bytes> files = assets;
            files["manifest.json"] = to_bytes(common::write_compact(m).value_or(""));
            files["contract.json"] = to_bytes(common::write_compact(*contract).value_or(""));
            files["module.wasm"] = to_bytes(*module);
            Package package;
            package.bytes = write_zip(files);

            // The digest covers the finished zip, so package.bytes must not change after this
            // point. The signature stays empty until the other fields are set, since the signed
            // text is made from this descriptor.
            verify::Descriptor descriptor{
                1, id, spec.version, "1.0", verify::sha256_hex(package.bytes), release.id(), ""};
            descriptor.signature = release.sign_base64(verify::artifact_text(descriptor));

            // Checked before writing, so a refused package leaves no files of its own; packages
            // written earlier in the run stay on disk.
            auto verified = pack::verify_package_with_host_trust(package.bytes, descriptor, trust, now);
            if (!verified)
                return std::unexpected(label + " " + spec.version + ": package does not verify (" +
                                       verified.error().text() + ")");

            package.path = sources.output_dir / id / spec.version / (id + "-" + spec.version + ".tool");
            const std::string_view file(reinterpret_cast<const char*>(package.bytes.data()),
                                        package.bytes.size());
            // The package goes first and its descriptor, at the same path plus ".json", follows
            // only if that worked.
            auto written = platform::write_file_atomic(package.path, file);
            if (written)
                written = platform::write_file_atomic(package.path.string() + ".json",
                                                      verify::write_descriptor_json(descriptor));
            if (!written) return std::unexpected(package.path.string() + ": " + written.error());

            // Copies what it needs from checked_manifest and descriptor, so it must be built
            // before both are moved into the detail.
            contract::ToolSummary summary{id,
                                          spec.version,
                                          checked_manifest->name,
                                          checked_manifest->summary,
                                          checked_manifest->category,
                                          checked_manifest->tags,
                                          checked_manifest->icon_path,
                                          "1.0",
                                          descriptor.sha256,
                                          spec.published_at};
            package.detail = contract::ToolDetail{std::move(summary), std::move(*checked_manifest),
                                                  std::move(*checked_contract), std::move(descriptor)};
            auto [it, inserted] =
                catalogue.packages_.emplace(std::pair{id, spec.version}, std::move(package));
            if (!inserted) return std::unexpected(label + " " + spec.version + ": listed twice");
            // Newest means the latest published_at, not the highest version number. On a tie the
            // later one listed wins: with times 100, 200 and 200, the third is kept.
            if (!newest || it->second.detail.tool.published_at >= newest->detail.tool.published_at)
                newest = &it->second;
        }
        // Catches a second entry with the same id even when its versions differ; the versions of
        // one id belong in a single entry.
        for (const Package* p : catalogue.latest_)
            if (p->detail.tool.id == id) return std::unexpected("tool id " + id + " listed twice");
        catalogue.latest_.push_back(newest);
    }
    return catalogue;
}

const Package* Catalogue::find_latest(std::string_view id) const {
    for (const Package* p : latest_)
        if (p->detail.tool.id == id) return p;
    return nullptr;
}

// Both parts are compared as exact text, and an unknown pair gives null.
const Package* Catalogue::find(std::string_view id, std::string_view version) const {
    auto it = packages_.find(std::pair{std::string(id), std::string(version)});
    return it == packages_.end() ? nullptr : &it->second;
}

// Searches one package per id, the newest, so older versions are reachable through find alone.
std::expected<Json, std::string> Catalogue::search(const SearchParams& params) const {
    if (params.limit < 1 || params.limit > 100) return std::unexpected("limit must be 1 to 100");
    if (params.sort != "recent" && params.sort != "name")
        return std::unexpected("sort must be recent or name");
    std::size_t offset = 0;
    if (params.cursor) {
        auto at = read_cursor(params, *params.cursor);
        if (!at) return std::unexpected("unknown cursor");
        offset = *at;
    }
    // A query of nothing but blanks becomes empty here and so matches every tool.
    const std::string needle = lower_ascii(trim(params.q));
    std::vector<const Package*> hits;
    for (const Package* p : latest_)
        if ((params.category.empty() || p->detail.tool.category == params.category) && matches(*p, needle))
            hits.push_back(p);
    if (params.sort == "name") {
        std::stable_sort(hits.begin(), hits.end(), [](const Package* a, const Package* b) {
            // Ids are unique within latest_, so breaking ties by id fixes the order and pages of
            // an unchanged catalogue neither overlap nor skip a tool.
            const auto la = lower_ascii(a->detail.tool.name), lb = lower_ascii(b->detail.tool.name);
            return la != lb ? la < lb : a->detail.tool.id < b->detail.tool.id;
        });
    } else {
        std::stable_sort(hits.begin(), hits.end(), [](const Package* a, const Package* b) {
            const auto& ta = a->detail.tool;
            const auto& tb = b->detail.tool;
            return ta.published_at != tb.published_at ? ta.published_at > tb.published_at : ta.id < tb.id;
        });
    }
    Json items = Json::array();
    // An offset beyond the hits gives an empty page, not an error.
    for (std::size_t i = offset; i < hits.size() && i < offset + params.limit; ++i)
        items.push_back(contract::tool_summary_to_value(hits[i]->detail.tool));
    Json page = Json::object();
    page["items"] = std::move(items);
    // Null marks the last page. With 45 hits and a limit of 20, offsets 0 and 20 give cursors for
    // 20 and 40, and offset 40 gives null; with exactly 40 hits, offset 20 already does.
    page["next_cursor"] =
        offset + params.limit < hits.size() ? Json(make_cursor(params, offset + params.limit)) : Json();
    return page;
}

Json Catalogue::detail_value(const Package& package) const {
    return contract::tool_detail_to_value(package.detail);
}

// Takes the actions from the validated contract, in its order, and adds id and version so the
// reply shows which package they belong to.
Json Catalogue::actions_value(const Package& package) const {
    Json actions = Json::array();
    for (const auto& action : package.detail.contract.actions)
        actions.push_back(contract::action_to_value(action));
    Json out = Json::object();
    out["tool_id"] = package.detail.tool.id;
    out["version"] = package.detail.tool.version;
    out["actions"] = std::move(actions);
    return out;
}

} // namespace nembra::devserver
