// The Workflows tab's own French texts (those of the run, the input file and the save operations come
// with those operations).
#pragma once

#include <string_view>

#include "core/permissions.hpp"

namespace nembra::desktop::workflow_view::text {

inline constexpr std::string_view title = "Vos workflows";
inline constexpr std::string_view intro =
    "Importez le JSON exporté depuis le Web. Les outils doivent être installés et signés. Les résultats "
    "restent sur cet appareil.";
inline constexpr std::string_view definition_label = "Définition du parcours";
// The leading space separates the sentence from the checkbox, because render() puts both in one
// label with the box first.
inline constexpr std::string_view approval =
    " J’ai vérifié les étapes et leurs paramètres et j’approuve leur exécution locale. Chaque accès "
    "sensible demandera une autorisation distincte.";
inline constexpr std::string_view local_file_label = "Fichier local pour cette exécution";
inline constexpr std::string_view file_step_label = "Identifiant de l’étape recevant le fichier";
// Starts with a space for the same reason as approval. The view clears this box when another file
// is chosen or the step identifier is edited.
inline constexpr std::string_view file_read_approval =
    " J’autorise la lecture locale de ce fichier pour cette exécution.";
inline constexpr std::string_view save_local = "Sauvegarder sur cet appareil";
inline constexpr std::string_view load_local = "Charger la sauvegarde locale";
inline constexpr std::string_view load_account = "Charger mes parcours du compte";
// The button with this text stays disabled until an account list has supplied a sync state.
inline constexpr std::string_view save_account = "Sauvegarder ce parcours dans mon compte";
inline constexpr std::string_view run = "Exécuter le parcours";
inline constexpr std::string_view stop = "Arrêter le parcours";
// Drawn only while there is a result text, so an empty result leaves no bare heading.
inline constexpr std::string_view results_title = "Résultats locaux";

// Set once the run job has been accepted, and replaced by the status line built from the run's
// outcome.
inline constexpr std::string_view running = "Exécution locale…";
// Shown as soon as the stop is requested, without waiting for the run to end.
inline constexpr std::string_view stop_requested =
    "Arrêt demandé. Les effets déjà réalisés restent présents.";

// The consent dialog.
inline constexpr std::string_view consent_name = "Autorisation du parcours";
inline constexpr std::string_view consent_resource = "Ressource concernée";
// Added to the dialog for the "network.fetch" permission only.
inline constexpr std::string_view consent_network_note =
    "L’autorisation porte sur l’origine de cette adresse ; les adresses privées restent interdites.";
inline constexpr std::string_view consent_once =
    "Autorisation pour cette exécution uniquement. Refuser arrête le parcours.";
inline constexpr std::string_view consent_allow = "Autoriser cet accès";
inline constexpr std::string_view consent_refuse = "Refuser cet accès";

// Keyed by permission code.
inline constexpr core::PermissionTexts permission_labels = {
    "Choisir un fichier",
    "Lire un fichier",
    "Enregistrer un fichier",
    "Lire le stockage local",
    "Modifier le stockage local",
    "Accéder à une adresse Internet",
    "Écrire dans le presse-papiers",
};
// Evaluated by the compiler, so a table that fails the check stops the build instead of reaching
// the consent dialog.
static_assert(core::has_every_kind(permission_labels));
// permission_label() passes this to the lookup beside the table, as the wording for a code that
// has no label there.
inline constexpr std::string_view permission_other = "Accès demandé";

} // namespace nembra::desktop::workflow_view::text
