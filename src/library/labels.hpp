// Texts of the library's confirmation dialog and manager tasks, and the permission labels. The views
// that show them belong to the application; the texts live here with the operations they describe.
#pragma once

#include <string_view>

namespace nembra::library {

// The French label of a permission name, compared byte for byte; "Permission supplémentaire" otherwise.
std::string_view permission_label(std::string_view permission);

namespace text {

// Confirmation dialog.
inline constexpr std::string_view confirm_aria_label = "Confirmation";
inline constexpr std::string_view cancel = "Annuler";
inline constexpr std::string_view install_title = "Installer cet outil";
inline constexpr std::string_view update_title = "Confirmer la mise à jour";
inline constexpr std::string_view uninstall_title = "Confirmer la désinstallation";
inline constexpr std::string_view rollback_title = "Restaurer la version précédente";
// The apostrophe is U+2019, which takes three bytes in UTF-8, so size() exceeds the number of
// characters shown.
inline constexpr std::string_view uninstall_explanation =
    "Choisissez de conserver ou d’effacer les données de cet outil pour ce profil.";
// Adjacent literals join without a separator, so each piece that is followed by another must end
// with its own space.
inline constexpr std::string_view rollback_explanation =
    "La version précédente sera réactivée. Vos données de ce profil seront conservées ou restaurées si le "
    "premier "
    "démarrage n’a pas été validé.";
// Worded as an extra to the uninstall: accepting it also erases the data, declining it keeps them,
// the two outcomes that uninstall_explanation names.
inline constexpr std::string_view remove_data_choice =
    "Effacer aussi les données de cet outil pour ce profil";
inline constexpr std::string_view added_permissions_heading = "Permissions supplémentaires";
inline constexpr std::string_view tool_permissions_heading = "Permissions de l’outil";
// Confirming an install is not a grant: install_tool_version only compares the confirmed list with
// the manifest, and the text promises a separate confirmation during use.
inline constexpr std::string_view permissions_hint =
    "L’installation n’accorde aucun accès automatiquement : chaque demande sensible sera confirmée pendant "
    "l’utilisation.";
// Speaks of what an update adds, while no_sensitive_permission speaks of what the tool itself asks
// for; the two are not interchangeable.
inline constexpr std::string_view no_added_permission = "Aucune permission supplémentaire.";
inline constexpr std::string_view no_sensitive_permission = "Aucune permission sensible.";
// Also the fallback of permission_label, whose comment quotes it, so a change here must be made
// there too.
inline constexpr std::string_view other_permission = "Permission supplémentaire";

// Manager jobs and tasks.
inline constexpr std::string_view installed_done = "Outil installé.";
// The new version still has to prove that it starts, which is why the text asks for the tool to be
// opened; while an entry is pending, install_tool_version refuses another install.
inline constexpr std::string_view update_done =
    "Mise à jour installée. Ouvrez l’outil pour valider son démarrage.";
inline constexpr std::string_view uninstalled_data_erased =
    "Outil désinstallé ; les données de ce profil ont été effacées.";
inline constexpr std::string_view uninstalled_data_kept =
    "Outil désinstallé ; ses données ont été conservées.";
// The tool left the library but its trash could not be emptied yet; the next start empties it.
inline constexpr std::string_view uninstalled_data_pending =
    "Outil désinstallé ; ses fichiers et les données de ce profil seront effacés au prochain démarrage.";
// The four uninstall results answer two questions, whether the data are kept and whether the files
// are already gone; choosing among them must settle both.
inline constexpr std::string_view uninstalled_files_pending =
    "Outil désinstallé ; ses données ont été conservées et ses fichiers seront effacés au prochain "
    "démarrage.";
inline constexpr std::string_view rollback_done = "Version précédente restaurée.";
inline constexpr std::string_view no_update = "Aucune mise à jour disponible.";
inline constexpr std::string_view check_impossible = "Vérification impossible.";
inline constexpr std::string_view operation_interrupted = "Opération interrompue.";
inline constexpr std::string_view start_record_impossible = "Enregistrement du démarrage impossible.";

// Runtime update panel.
inline constexpr std::string_view runtime_title = "Nembra Desktop";
// Ends with a space because the version number follows directly.
inline constexpr std::string_view runtime_version_prefix = "Version ";
inline constexpr std::string_view runtime_check_button = "Vérifier la version de Nembra";
inline constexpr std::string_view runtime_up_to_date =
    "Aucune nouvelle version de Nembra Desktop disponible.";
inline constexpr std::string_view runtime_available_prefix = "Nembra ";
// Begins with a space: around 2.1.0 the two pieces read "Nembra 2.1.0 est disponible."
inline constexpr std::string_view runtime_available_suffix =
    " est disponible. Le téléchargement ne remplace pas votre installation automatiquement.";
inline constexpr std::string_view runtime_unsigned = "Version de test staging non signée pour Linux.";
inline constexpr std::string_view runtime_download = "Télécharger cette version";
inline constexpr std::string_view runtime_verify_file = "Vérifier le fichier téléchargé";
// The digest follows the trailing space.
inline constexpr std::string_view runtime_sha_prefix = "SHA-256 : ";
inline constexpr std::string_view runtime_check_unavailable = "Vérification de Nembra indisponible.";

} // namespace text
} // namespace nembra::library
