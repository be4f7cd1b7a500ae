// The French sentences and fixed texts of the local library.
#pragma once

#include <string_view>

namespace nembra::library::text {

// Index.
inline constexpr std::string_view index_missing =
    "Index local manquant ; aucune version ne sera activée automatiquement.";
// Start-up recovery decides on the failure's kind, not on its sentence: Damaged leads to a
// rebuild, Incompatible leaves the index as it stands. Rewording these texts changes no decision
// there.
inline constexpr std::string_view index_damaged = "Index local endommagé.";
inline constexpr std::string_view index_incompatible = "Index local incompatible.";
inline constexpr std::string_view index_inconsistent = "Index local incohérent.";
inline constexpr std::string_view local_digest_invalid = "Empreinte locale invalide.";
inline constexpr std::string_view transaction_inconsistent_local = "Transaction locale incohérente.";
// recovery_notice joins its sentences with a single space, so each needs its own full stop. This
// one appears only once the rebuilt index has been saved.
inline constexpr std::string_view index_rebuilt =
    "Index local endommagé : il a été mis de côté et reconstruit à partir des outils installés.";
// Follows the refusal's own message from left_unread and gives no cause itself.
// repair_damaged_index fills left_unread only on paths that return before it sets aside or saves
// anything.
inline constexpr std::string_view disk_unread = "Le disque n’a pas pu être lu : rien n’a été modifié.";
// The report's count only decides whether this sentence appears; the number is not shown. A tool
// folder set aside whole counts as one, however many versions it holds.
inline constexpr std::string_view versions_set_aside =
    "Des versions installées qui ne passent plus la vérification ont été mises de côté.";
// Independent of the index: recover_library repairs the trust cache first, so a notice can consist
// of this sentence alone.
inline constexpr std::string_view trust_cache_repaired =
    "Cache des clés endommagé : les copies illisibles ont été mises de côté et réécrites.";
inline constexpr std::string_view index_saturated = "Index saturé.";
inline constexpr std::string_view library_too_large = "Bibliothèque trop volumineuse.";

// Installed versions.
inline constexpr std::string_view descriptor_invalid = "Descripteur invalide.";
inline constexpr std::string_view package_refused = "Signature, intégrité ou confiance du paquet refusée.";
inline constexpr std::string_view needs_other_runtime = "Cet outil nécessite une autre version de Nembra.";
inline constexpr std::string_view not_installed = "Outil non installé.";
inline constexpr std::string_view version_not_installed = "Version non installée.";
inline constexpr std::string_view version_blocked = "Cette version est bloquée ou révoquée.";
// Close to local_digest_invalid, but a different statement: there the digest itself is called
// invalid, here it is said not to agree.
inline constexpr std::string_view local_digest_mismatch = "Empreinte locale incohérente.";
inline constexpr std::string_view invalid_id = "Identifiant invalide.";
inline constexpr std::string_view data_unavailable = "Données locales indisponibles.";
inline constexpr std::string_view profile_unavailable = "Profil local indisponible.";
inline constexpr std::string_view remote_version_invalid = "Version distante invalide.";
inline constexpr std::string_view local_version_invalid = "Version locale invalide.";

// Catalogue errors.
inline constexpr std::string_view offline = "Hors connexion. Votre bibliothèque reste disponible.";
inline constexpr std::string_view tool_gone = "Cet outil n’est plus disponible.";
inline constexpr std::string_view catalogue_unavailable =
    "Catalogue indisponible. Réessayez dans un instant.";

// Install.
inline constexpr std::string_view confirm_permissions =
    "Confirmez les permissions affichées avant l’installation.";
inline constexpr std::string_view detail_changed =
    "La fiche a changé. Consultez-la de nouveau avant d’installer.";
// The waiting update is the pending record of the tool's index entry. If its new version no longer
// resolves, recover_library or the next resolve_for_start rolls it back.
inline constexpr std::string_view update_awaits_start = "Une mise à jour attend déjà son premier démarrage.";
inline constexpr std::string_view use_updates =
    "Utilisez l’espace Mises à jour pour remplacer une version installée.";
inline constexpr std::string_view library_full = "La bibliothèque a atteint sa limite.";
inline constexpr std::string_view too_many_versions = "Trop de versions conservées pour cet outil.";
inline constexpr std::string_view version_differs = "Cette version existe avec un contenu différent.";
inline constexpr std::string_view update_nembra_first = "Mettez Nembra à jour avant d’installer cet outil.";
inline constexpr std::string_view space_unavailable = "Espace disque indisponible.";
inline constexpr std::string_view space_insufficient = "Espace disque insuffisant.";
inline constexpr std::string_view download_size_refused = "Taille du téléchargement refusée.";
inline constexpr std::string_view download_write_impossible = "Écriture du téléchargement impossible.";
// outcome() in manager.cpp makes no exception for a cancellation: an operation that returns this
// as its error ends as a ManagerOutcome with failed set, like any other error.
inline constexpr std::string_view install_cancelled = "Installation annulée.";
inline constexpr std::string_view download_interrupted =
    "Téléchargement interrompu. Réessayez pour repartir proprement.";
inline constexpr std::string_view package_too_large = "Paquet trop volumineux.";
inline constexpr std::string_view write_check_space = "Écriture impossible : vérifiez l’espace disque.";
inline constexpr std::string_view download_incomplete = "Téléchargement incomplet.";
inline constexpr std::string_view package_save_impossible = "Enregistrement du paquet impossible.";
inline constexpr std::string_view package_rejected =
    "Paquet refusé : signature, intégrité ou archive invalide.";
inline constexpr std::string_view content_mismatch = "Le contenu du paquet ne correspond pas à la fiche.";
// Promises that nothing incomplete was activated, so it fits only failures that come before the
// index names the new version.
inline constexpr std::string_view atomic_install_impossible =
    "Installation atomique impossible ; aucun paquet incomplet n’a été activé.";
// A fixed code rather than a French sentence: keep it out of any rewording or translation of the
// texts around it.
inline constexpr std::string_view revoked_code = "REVOKED";

// Progress phases.
inline constexpr std::string_view phase_download = "Téléchargement";
// The phases are short labels without a full stop, unlike the sentences. In UTF-8 an accented
// letter takes two bytes: this label has 12 letters but a size() of 13, so size() must not be used
// as a display width.
inline constexpr std::string_view phase_verify = "Vérification";
inline constexpr std::string_view phase_installed = "Installé";
// A StartProbe receives only the installed version, no progress object, so it cannot report steps
// of its own while it blocks.
inline constexpr std::string_view phase_probe = "Validation de la nouvelle version";

// Uninstall.
inline constexpr std::string_view settle_update_first =
    "Validez ou annulez la mise à jour avant la désinstallation.";
inline constexpr std::string_view files_busy = "Les fichiers de cet outil sont occupés.";
inline constexpr std::string_view data_busy = "Les données de cet outil sont occupées.";
// Tells the user that a backup is still in the recovery folder, so it may be given only where that
// copy was really left in place. data_restore_impossible makes no such promise.
inline constexpr std::string_view data_restore_failed =
    "Restauration des données impossible ; sauvegarde conservée dans le dossier de récupération.";
inline constexpr std::string_view files_restore_failed =
    "Restauration des fichiers impossible ; sauvegarde conservée dans le dossier de récupération.";

// Updates.
inline constexpr std::string_view installed_revoked_suffix = " : la version installée est révoquée.";
inline constexpr std::string_view installed_changed =
    "La version installée a changé ; relancez la recherche.";
// resolve_for_start gives this after three rounds in which the index, read again under the lease,
// no longer matched the resolved version, for example because of another current version, a
// blocked record or a different sha256.
inline constexpr std::string_view other_update_running = "Une autre mise à jour est en cours.";
inline constexpr std::string_view backup_invalid = "Sauvegarde invalide.";
inline constexpr std::string_view update_cancelled = "Mise à jour annulée.";
// Ends with a colon and a space so that the reason can be appended directly. With
// probe_stop_failed it would read: Mise à jour annulée, ancienne version conservée : Arrêt de
// validation impossible.
inline constexpr std::string_view update_abandoned_prefix =
    "Mise à jour annulée, ancienne version conservée : ";
inline constexpr std::string_view preferences_restore_failed = "Restauration des préférences impossible.";

// Confirming and rolling back.
inline constexpr std::string_view active_changed = "La version active a changé.";
inline constexpr std::string_view transaction_inconsistent = "Transaction incohérente.";
inline constexpr std::string_view no_previous = "Aucune version précédente disponible.";
inline constexpr std::string_view previous_blocked = "La version précédente est bloquée.";
inline constexpr std::string_view previous_digest_mismatch =
    "Empreinte de la version précédente incohérente.";
inline constexpr std::string_view data_restore_impossible = "Restauration des données impossible.";
// A complete sentence that takes no reason after it. It states that both the version and the data
// are back, so both restorations must have succeeded first.
inline constexpr std::string_view start_failed_rolled_back =
    "Le démarrage de la mise à jour a échoué. La version précédente et les données ont été restaurées.";

// Start check.
inline constexpr std::string_view new_version_cannot_start_prefix =
    "La nouvelle version ne peut pas démarrer ; la version précédente a été restaurée : ";

// Start probe.
inline constexpr std::string_view invalid_path = "Chemin invalide.";
inline constexpr std::string_view engine_unavailable = "Moteur indisponible.";
// Shared by the probe, when the instance does not start, and by compile_into_module_cache, when
// compiling fails. The runtime's own error text follows; after an install, run_manager_job drops
// the compile failure, so the user does not see it there.
inline constexpr std::string_view start_refused_prefix = "Démarrage refusé : ";
inline constexpr std::string_view init_refused_prefix = "Initialisation refusée : ";
// Given only when initialization succeeded, and ahead of probe_asked_capability when both apply.
inline constexpr std::string_view probe_stop_failed = "Arrêt de validation impossible.";
// The probe's last check: the version started, initialized and stopped, yet had queued a request.
// The literal is in two parts, and the space ending the first keeps the joined words apart.
inline constexpr std::string_view probe_asked_capability =
    "Cette version demande une migration ou un accès sensible au démarrage ; l’ancienne version est "
    "conservée.";

} // namespace nembra::library::text
