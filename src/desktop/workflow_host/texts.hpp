// The Workflows tab's host texts, in one place. Several short failure texts have no final period: they
// are shown exactly so.
#pragma once

#include <string_view>

namespace nembra::desktop::workflow_host::text {

// Run preparation and the last-run record.
inline constexpr std::string_view not_approved = "Vérifiez et approuvez le parcours avant de le lancer.";
// Each constant here views a string literal, which lives as long as the program, so the view can
// be kept or returned freely; code that needs a std::string has to build one from it.
inline constexpr std::string_view too_large = "Parcours trop volumineux";
inline constexpr std::string_view invalid_workflow = "Parcours invalide.";
inline constexpr std::string_view limit_exceeded = "Limite de parcours dépassée.";
inline constexpr std::string_view add_a_step = "Ajoutez une étape.";
// The limit is written out as a word inside the text, so a change of the limit has to change this
// sentence too.
inline constexpr std::string_view eight_tools = "Limite Desktop : huit outils distincts par parcours.";
inline constexpr std::string_view run_stopped = "Parcours arrêté.";
inline constexpr std::string_view version_changed =
    "Une version a changé : actualisez les outils avant de lancer le parcours.";
inline constexpr std::string_view package_invalid = "Paquet invalide";
inline constexpr std::string_view keys_invalid = "Clés invalides";
inline constexpr std::string_view journal_invalid = "Journal invalide";
inline constexpr std::string_view job_interrupted = "Exécution interrompue.";
// Ends with a space, so a status value can be appended directly: with "Failed" the line reads
// "État : Failed".
inline constexpr std::string_view status_prefix = "État : ";
// Between the status line and what the run tells once.
inline constexpr std::string_view notice_separator = " — ";
// WorkflowView::on_create() shows this when recovery returns true, and it starts no run of its
// own.
inline constexpr std::string_view interrupted_banner =
    "Le parcours précédent a été interrompu à la fermeture. Aucun redémarrage automatique.";

// Record status values.
inline constexpr std::string_view status_running = "running";
// The capital letter counts: string_view comparison is case-sensitive, so "cancelled" would not
// match, and "running" above has no capital.
inline constexpr std::string_view status_cancelled = "Cancelled";
inline constexpr std::string_view status_failed = "Failed";

// Host task.
inline constexpr std::string_view engine_unavailable = "Moteur indisponible";
inline constexpr std::string_view storage_unavailable = "Stockage indisponible";
inline constexpr std::string_view package_refused = "Paquet refusé";
inline constexpr std::string_view actions_refused = "Actions refusées";
inline constexpr std::string_view permissions_refused = "Permissions refusées";
inline constexpr std::string_view incompatible = "Paramètres ou liaisons incompatibles";

// Input file.
inline constexpr std::string_view read_not_approved =
    "Autorisez la lecture locale du fichier avant de lancer le parcours.";
inline constexpr std::string_view file_step_not_found = "Étape de fichier introuvable";
inline constexpr std::string_view local_file_refused = "Fichier local refusé";
inline constexpr std::string_view file_invalid = "Fichier invalide";
// The figure is part of the literal and not built from a constant, so it does not follow a change
// of the limit.
inline constexpr std::string_view file_over_limit = "Ce fichier dépasse la limite locale de 786 Ko.";
inline constexpr std::string_view read_interrupted = "Lecture interrompue";
inline constexpr std::string_view read_invalid = "Lecture invalide";
inline constexpr std::string_view file_changed = "Le fichier a changé.";

// Save, load and account sync.
inline constexpr std::string_view json_invalid_local = "JSON invalide";
inline constexpr std::string_view json_invalid = "JSON invalide.";
// As with file_over_limit, the figure is fixed text and must be kept in step by hand.
inline constexpr std::string_view save_limit = "Limite de sauvegarde : 256 Ko.";
inline constexpr std::string_view schema_unavailable = "Schéma indisponible";
inline constexpr std::string_view remove_contents =
    "Retirez les contenus de fichiers et les chemins avant de sauvegarder.";
inline constexpr std::string_view save_invalid = "Sauvegarde invalide";
// Shown on success only; a failed local save shows the error text that the save returned.
inline constexpr std::string_view local_saved = "Sauvegarde locale terminée.";
// The request to check again goes with on_load_local(), which withdraws the approval when it
// replaces the definition.
inline constexpr std::string_view local_loaded = "Copie locale chargée. Vérifiez avant d’exécuter.";
inline constexpr std::string_view connect_first = "Connectez votre compte d’abord.";
inline constexpr std::string_view account_changed = "Le compte a changé. Rechargez vos parcours.";
inline constexpr std::string_view sync_not_allowed = "Synchronisation non autorisée pour cet appareil.";
inline constexpr std::string_view invalid_workflow_id = "Identifiant de parcours invalide.";
// The view shows this when the list job ends without an outcome; a list that does answer brings
// its own status text.
inline constexpr std::string_view sync_unavailable = "Synchronisation indisponible.";
// The counterpart for the account save: shown when the push job ends without a status text.
inline constexpr std::string_view sync_interrupted = "Synchronisation interrompue.";
inline constexpr std::string_view reply_invalid = "Réponse invalide.";
// The view enables its account save button once a list has delivered a sync state, which is what
// makes the offer to save hold.
inline constexpr std::string_view list_loaded =
    "Liste chargée. Vous pouvez sauvegarder ce parcours ; aucun résultat n’est envoyé.";
inline constexpr std::string_view account_saved = "Parcours sauvegardé dans votre compte.";

} // namespace nembra::desktop::workflow_host::text
