// The French sentences of the local file helpers and of the start-up configuration.
#pragma once

#include <string_view>

namespace nembra::platform::text {

// Each sentence here is a view of a string literal, which lives as long as the process, so the
// view can be kept without a copy. Its size() counts bytes, not letters: in UTF-8 this one has 23
// characters but 24 bytes, since é takes two.
inline constexpr std::string_view link_refused = "Lien de dossier refusé.";
inline constexpr std::string_view folder_unavailable = "Dossier local indisponible.";
inline constexpr std::string_view cannot_create_folder = "Impossible de créer le dossier local.";
inline constexpr std::string_view invalid_lock = "Verrou invalide.";
inline constexpr std::string_view lock_unavailable = "Verrou local indisponible.";
// Tells the user what to do next, which lock_unavailable does not, so the two are not
// interchangeable.
inline constexpr std::string_view busy =
    "Cet outil ou une opération est déjà en cours. Fermez l’outil puis réessayez.";
inline constexpr std::string_view unreadable = "Fichier local illisible.";
inline constexpr std::string_view too_large = "Fichier local trop volumineux.";
inline constexpr std::string_view invalid_folder = "Dossier invalide.";
inline constexpr std::string_view write_impossible = "Écriture impossible.";
// Adds a hint to write_impossible, so it suits failures that a full disk may explain.
inline constexpr std::string_view write_check_space = "Écriture impossible : vérifiez l’espace disque.";
inline constexpr std::string_view save_impossible = "Enregistrement local impossible.";
// Gives the reason for the refusal, where removal_refused gives none.
inline constexpr std::string_view removal_outside_root = "Suppression hors du dossier autorisé refusée.";
inline constexpr std::string_view removal_refused = "Suppression refusée.";
inline constexpr std::string_view file_busy = "Fichier occupé.";
inline constexpr std::string_view folder_busy = "Dossier occupé.";
inline constexpr std::string_view invalid_tool_identity = "Identité de l’outil invalide.";

// Separate from origin_not_allowed, so the user can tell an invalid address from a forbidden one.
inline constexpr std::string_view origin_invalid = "Adresse du catalogue invalide.";
inline constexpr std::string_view origin_not_allowed = "Adresse du catalogue non autorisée.";
inline constexpr std::string_view home_unavailable = "Dossier personnel indisponible.";

} // namespace nembra::platform::text
