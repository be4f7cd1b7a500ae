// The module's own texts, in one place.
#pragma once

#include <string_view>

namespace nembra::workflows::text {

// Kept in English among French messages; the wording has the form of serde's error for an untagged
// enum.
inline constexpr std::string_view binding_no_variant =
    "data did not match any variant of untagged enum Binding";
inline constexpr std::string_view side_effect_none = "none";
// The messages are UTF-8 with accents, so their size() counts bytes, not characters: "é" takes
// two.
inline constexpr std::string_view journal_invalid = "Journal invalide";

// Messages of the run driver.
inline constexpr std::string_view init_refused = "Initialisation refusée";
inline constexpr std::string_view permissions_refused = "Permissions refusées";
inline constexpr std::string_view init_interrupted = "Initialisation interrompue";
inline constexpr std::string_view unknown_capability = "Capacité inconnue";
inline constexpr std::string_view invalid_resource = "Ressource invalide";
inline constexpr std::string_view initial_access_refused = "Accès initial refusé";
inline constexpr std::string_view address_refused = "Adresse refusée";
inline constexpr std::string_view run_refused = "Parcours refusé";
inline constexpr std::string_view confirmation_refused = "Confirmation refusée";
inline constexpr std::string_view step_not_found = "Étape introuvable";
inline constexpr std::string_view action_not_found = "Action introuvable";
inline constexpr std::string_view invalid_parameters = "Paramètres invalides";
inline constexpr std::string_view authorization_refused = "Autorisation refusée";
inline constexpr std::string_view access_revoked = "Accès révoqué";

// Consent and progress.
inline constexpr std::string_view init_step_label = "initialisation";
// Appended directly to the node id, hence the leading space: a step "lecture" yields "lecture : en
// cours", then "lecture : terminé".
inline constexpr std::string_view progress_running = " : en cours";
inline constexpr std::string_view progress_done = " : terminé";
// The text documented for clipboard.write in permission_scope_label. Where the label is not
// editable, an approval must repeat it byte for byte, so any second copy of this text has to
// change with it.
inline constexpr std::string_view label_clipboard = "Presse-papiers";
inline constexpr std::string_view label_file_dialog = "Boîte de sélection de fichier";

} // namespace nembra::workflows::text
