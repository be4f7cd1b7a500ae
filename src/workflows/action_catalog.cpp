/*
 * Registers the actions of a tool package under prefixed keys, looks them up, and hashes an entry
 * into a fingerprint. Registration checks everything first and only then inserts, so a refused
 * package leaves the catalogue as it was. The fingerprint covers the instance and the package
 * digest as well as the action's own fields, so the same action in a rebuilt package hashes
 * differently.
 */
#include "workflows/action_catalog.hpp"

#include "verify/primitives.hpp"
#include "workflows/digest_writer.hpp"
#include "workflows/texts.hpp"

namespace nembra::workflows {

const ValidatedAction* ActionCatalog::find(std::string_view action_ref) const {
    auto it = entries_.find(action_ref);
    return it == entries_.end() ? nullptr : &it->second;
}

std::expected<void, WorkflowCode> register_tool_actions(ActionCatalog& catalog,
                                                        const core::VerifiedArtifact& package,
                                                        std::uint64_t instance_id) {
    const auto& actions = package.contract.actions;
    // Existing and new entries are counted together: 1,990 entries plus 10 actions fit, plus 11
    // give Limit.
    if (catalog.entries_.size() + actions.size() > catalog_max_entries)
        return std::unexpected(WorkflowCode::Limit);
    // The trailing dot keeps tool "ab" from being taken for tool "a" in the scan below.
    const std::string prefix = package.manifest.id + ".";
    for (const auto& [key, entry] : catalog.entries_)
        if (key.starts_with(prefix)) return std::unexpected(WorkflowCode::Changed);
    const std::string digest = verify::sha256_hex(verify::ByteView(package.package));
    for (const auto& action : actions) {
        // Filled by position: tool id, version and digest are all strings, so a change in the
        // order of ValidatedAction's members could still compile and mix them up.
        ValidatedAction entry{action, package.manifest.id, package.manifest.version, instance_id, digest};
        catalog.entries_.insert_or_assign(prefix + action.id, std::move(entry));
    }
    return {};
}

std::string action_fingerprint(const ValidatedAction& entry) {
    const auto& a = entry.action;
    // The text is built by hand because its exact bytes are hashed: reordering members, or even
    // permissions, changes the fingerprint.
    std::string text = "[";
    common::append_json_string(text, entry.tool_id);
    text += ',';
    common::append_json_string(text, entry.version);
    text += ',' + std::to_string(entry.instance_id) + ',';
    common::append_json_string(text, entry.package_sha256);
    text += ",{\"id\":";
    common::append_json_string(text, a.id);
    text += ",\"description\":";
    common::append_json_string(text, a.description);
    // Schemas come from a validated contract; one that cannot be written still yields a distinct text.
    auto put_schema = [&](const Json& schema) {
        auto written = write_digest_json(schema);
        text += written ? *written : std::string("null");
    };
    text += ",\"input_schema\":";
    put_schema(a.input_schema);
    text += ",\"output_schema\":";
    put_schema(a.output_schema);
    text += ",\"permissions\":[";
    for (std::size_t i = 0; i < a.permissions.size(); ++i) {
        if (i) text += ',';
        common::append_json_string(text, a.permissions[i]);
    }
    text += "],\"side_effect\":";
    common::append_json_string(text, a.side_effect);
    text += ",\"idempotent\":";
    text += a.idempotent ? "true" : "false";
    text += ",\"timeout_ms\":" + std::to_string(a.timeout_ms) + "}]";
    return verify::sha256_hex(text);
}

bool may_have_effects(const contract::Action& action) {
    // The side effect is compared as text, so a value this code does not know counts as an effect.
    return !action.permissions.empty() || action.side_effect != text::side_effect_none;
}

} // namespace nembra::workflows
