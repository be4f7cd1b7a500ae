// The French texts and fixed codes of the application windows, in one place.
#pragma once

#include <string_view>

namespace nembra::desktop::text {

// Windows and start-up.
inline constexpr std::string_view app_title = "Nembra";
// Starts with its own space, so the name placed before it needs none: "Demo" becomes "Demo —
// Nembra".
inline constexpr std::string_view title_suffix = " \u2014 Nembra";
inline constexpr std::string_view invalid_id = "Identifiant invalide.";
// prepare_tool_launch answers this when it cannot take the tool's session lock.
inline constexpr std::string_view already_open = "Cet outil est déjà ouvert dans une autre fenêtre.";
inline constexpr std::string_view open_impossible = "Ouverture impossible.";
// The fallback of settle_first_start when the settling could not run; an error from the settling
// itself is shown in its own words.
inline constexpr std::string_view start_record_impossible = "Enregistrement du démarrage impossible.";
inline constexpr std::string_view window_open_impossible = "Ouverture de la fenêtre impossible.";
inline constexpr std::string_view retry = "Réessayer";
inline constexpr std::string_view open_offline = "Ouvrir hors connexion";
inline constexpr std::string_view open_store = "Ouvrir Nembra Store";
inline constexpr std::string_view opening_tool = "Ouverture de l’outil…";
inline constexpr std::string_view checking_and_starting = "Vérification et démarrage de l’outil…";

// Shortcuts.
inline constexpr std::string_view app_not_found = "Application introuvable.";
inline constexpr std::string_view desktop_not_found = "Bureau introuvable.";
inline constexpr std::string_view shortcut_impossible = "Création du raccourci impossible.";
inline constexpr std::string_view shortcut_added = "Raccourci ajouté au bureau.";
inline constexpr std::string_view shortcut_exists = "Un raccourci à ce nom existe déjà sur le bureau.";

// Pre-start check.
inline constexpr std::string_view descriptor_invalid = "Descripteur invalide.";
// A code to compare, not a text to translate: verify_installed_version blocks the version when the
// catalogue's error equals it, so a change here must be matched where that error is made.
inline constexpr std::string_view revoked = "REVOKED";
// What a status line shows for that code.
inline constexpr std::string_view revoked_sentence =
    "Cette version a été révoquée : elle ne peut plus être installée ni ouverte.";
// Returned once the online fingerprint check finds the version gone, after the version has been
// marked as blocked.
inline constexpr std::string_view version_withdrawn =
    "Cette version a été retirée ou révoquée ; son lancement est bloqué, même hors connexion.";

// Tool session.
inline constexpr std::string_view ready = "Prêt";
inline constexpr std::string_view closed = "Fermé";
// Stands for a missing instance in each session call, and for a permission request overtaken by
// the closing of the tool.
inline constexpr std::string_view tool_closed = "Outil fermé";
// Concerns the action's parameters typed by the user, which are parsed before the instance is
// looked at.
inline constexpr std::string_view invalid_json = "JSON invalide";
inline constexpr std::string_view invalid_host_config = "Configuration hôte invalide";
// The answer of settle when an instance exists but no permission policy has been adopted for it.
inline constexpr std::string_view host_unavailable = "Hôte indisponible";
// Says that the answer was processed, not that access was granted; a refusal can end here too.
inline constexpr std::string_view permission_handled = "Autorisation traitée";
// Stands in for a missing error code in a refused reply, and for action data that cannot be
// written as JSON.
inline constexpr std::string_view invalid_reply_code = "INVALID_REPLY";
inline constexpr std::string_view invalid_reply_kind = "InvalidReply";
inline constexpr std::string_view close_button = "Fermer";
inline constexpr std::string_view open_button = "Ouvrir";
inline constexpr std::string_view cancel_button = "Annuler";
inline constexpr std::string_view continue_button = "Continuer sans accès sensibles";
inline constexpr std::string_view run_action_button = "Exécuter l’action";
inline constexpr std::string_view shell_title = "Nembra Desktop \u2014 expérimental";
// Ends with a space and its second half begins with a full stop, so a name fits between them: with
// engine_name it reads "Exécution locale wasmtime. Chaque accès…".
inline constexpr std::string_view shell_intro_before = "Exécution locale ";
inline constexpr std::string_view shell_intro_after = ". Chaque accès sensible exige votre accord explicite.";
inline constexpr std::string_view engine_name = "wasmtime";
inline constexpr std::string_view package_label = "Paquet .tool signé";
inline constexpr std::string_view trust_label = "Clés publiques hôte (JSON)";
inline constexpr std::string_view permissions_title = "Permissions de l’outil";
inline constexpr std::string_view permissions_notice =
    "L’outil s’ouvre sans autorisation. Ses demandes sensibles seront affichées séparément.";
inline constexpr std::string_view action_label = "Action";
inline constexpr std::string_view action_input_label = "Paramètres JSON";
inline constexpr std::string_view result_label = "Résultat";
// Has no line break of its own, because the default error_line adds one.
inline constexpr std::string_view failed_instance_line = "nembra desktop: failed instance released";

// Consent.
inline constexpr std::string_view consent_title = "Demande d’autorisation";
// The trailing space belongs to the text, so the scope can be appended directly.
inline constexpr std::string_view scope_prefix = "Portée : ";
// consent_scope shows this in place of a resource when the request's permission or scope cannot be
// read.
inline constexpr std::string_view invalid_request = "Demande invalide";
inline constexpr std::string_view consent_limit =
    "Autorisation limitée à cette instance et à cinq minutes maximum.";
inline constexpr std::string_view refuse = "Refuser";
inline constexpr std::string_view allow_once = "Autoriser une fois";
inline constexpr std::string_view allow_session = "Autoriser pour la session";

} // namespace nembra::desktop::text
