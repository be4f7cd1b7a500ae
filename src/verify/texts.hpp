// The French sentences of the trust layer shown to the user.
#pragma once

#include <string_view>

namespace nembra::verify::text {

// Host trust selection and the trust cache.
inline constexpr std::string_view host_keys_invalid = "Clés publiques hôte invalides.";
inline constexpr std::string_view test_keys_unavailable = "Clés de test indisponibles.";
inline constexpr std::string_view production_keys_unavailable = "Clés de production indisponibles.";
inline constexpr std::string_view channel_not_configured =
    "Les clés publiques de ce canal ne sont pas configurées.";
inline constexpr std::string_view unknown_signing_key = "Clé de signature inconnue.";
inline constexpr std::string_view ambiguous_trust = "Configuration de confiance ambiguë.";
inline constexpr std::string_view public_keys_invalid = "Clés publiques invalides.";

} // namespace nembra::verify::text
