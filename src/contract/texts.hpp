// Fixed texts of the contract and catalogue models.
#pragma once

#include <string_view>

namespace nembra::contract::text {

// validation.cpp pairs each kind with the message of the same suffix below; the order here is also
// the order in which its stages can fail.
inline constexpr std::string_view kind_limit = "LIMIT";
inline constexpr std::string_view kind_schema = "SCHEMA";
inline constexpr std::string_view kind_invariant = "INVARIANT";
// The 1 MiB matches kMaxDocumentBytes in validation.cpp, so the two must change together. A value
// whose compact length cannot be measured gets this message too.
inline constexpr std::string_view message_limit = "JSON document exceeds 1 MiB";
inline constexpr std::string_view message_schema = "Schema violation";
inline constexpr std::string_view message_invariant = "Semantic invariant violated";

inline constexpr std::string_view list_invalid = "Réponse du catalogue invalide.";
inline constexpr std::string_view detail_invalid = "Fiche invalide.";
inline constexpr std::string_view detail_identity = "Identité de la fiche incohérente.";
inline constexpr std::string_view actions_invalid = "Actions invalides.";
inline constexpr std::string_view actions_identity = "Identité des actions incohérente.";

// Build defects: an embedded schema text that does not parse or compile.
inline constexpr std::string_view defect_schema_json = "schema JSON";
// Reported when the schema text parsed but did not compile; a text that does not even parse gives
// defect_schema_json, whichever schema it is.
inline constexpr std::string_view defect_manifest_schema = "manifest schema";
inline constexpr std::string_view defect_contract_schema = "contract schema";
inline constexpr std::string_view defect_artifact_schema = "artifact schema";
inline constexpr std::string_view defect_bundle = "Local shared API schemas";
inline constexpr std::string_view defect_unknown_reference = "Unknown local schema reference";

} // namespace nembra::contract::text
