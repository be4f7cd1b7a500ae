// The module's own texts, in one place.
#pragma once

#include <string_view>

namespace nembra::assistant::text {

// Redaction.
inline constexpr std::string_view path_mask = "[chemin masqué]";
// Replaces a value because of its member's name, where path_mask replaces a string because of its
// content.
inline constexpr std::string_view value_mask = "[masqué]";

// The local run of one step.
inline constexpr std::string_view package_refused = "Paquet refusé.";
inline constexpr std::string_view init_refused = "Initialisation refusée.";
inline constexpr std::string_view permission_at_start =
    "L’outil demande une permission au démarrage. Ouvrez-le depuis la bibliothèque.";
inline constexpr std::string_view proposal_refused_by_core = "Proposition refusée par le moteur local.";
inline constexpr std::string_view local_action_failed = "L’action locale a échoué.";
inline constexpr std::string_view sensitive_access_refused =
    "Accès sensible refusé : utilisez l’interface de l’outil.";
inline constexpr std::string_view shutdown_incomplete = "Arrêt du moteur incomplet.";

// The checks before a local run.
inline constexpr std::string_view proposal_expired = "Proposition expirée. Recommencez la demande.";
// Returned when a proposal made for an account is confirmed while the configuration is offline.
inline constexpr std::string_view reconnect_to_verify =
    "Reconnectez-vous pour vérifier cette proposition du compte.";
// Returned when no device session is stored at all.
inline constexpr std::string_view account_disconnected = "Compte déconnecté.";
// Covers three cases: the session belongs to another user, it has expired, or the account is no
// longer signed in.
inline constexpr std::string_view account_changed = "Le compte a changé ou a été déconnecté.";
// Also returned for a valid plan that does not have exactly one step.
inline constexpr std::string_view proposal_invalid = "Proposition invalide.";
inline constexpr std::string_view unknown_tool = "Outil inconnu.";
// Returned when either the version or the package digest differs from the catalogue's record.
inline constexpr std::string_view published_version_changed =
    "La version publiée a changé. Actualisez cet outil depuis le Store avant de confirmer.";
// Returned when the installed package's path is not valid UTF-8.
inline constexpr std::string_view package_invalid = "Paquet invalide.";
// Returned when the trust file's path is not valid UTF-8.
inline constexpr std::string_view keys_invalid = "Clés invalides.";
// Returned when the verified contract has no action with the step's action_id.
inline constexpr std::string_view unknown_action = "Action inconnue.";
// Returned when the action lists a permission or its side effect is anything but "none".
inline constexpr std::string_view sensitive_action =
    "Cette action demande un accès sensible. Ouvrez l’outil pour accorder ses autorisations ; aucune "
    "autorisation n’est créée par l’IA.";
// Returned when make_bridge yields nothing, after the other checks have passed.
inline constexpr std::string_view engine_unavailable = "Moteur indisponible.";

// The confirmed run.
inline constexpr std::string_view step_checking = "Vérification locale…";
inline constexpr std::string_view step_done = "Exécutée localement";
inline constexpr std::string_view step_not_run = "Non lancée";
inline constexpr std::string_view attachment_missing = "Fichier joint introuvable.";
inline constexpr std::string_view earlier_result_missing = "Résultat de l’étape précédente introuvable.";
inline constexpr std::string_view run_interrupted = "Exécution interrompue.";
inline constexpr std::string_view result_too_large = "Résultat trop volumineux pour être affiché.";
inline constexpr std::string_view one_step_summary = "Action approuvée localement";
inline constexpr std::string_view default_file_base = "resultat";

} // namespace nembra::assistant::text
