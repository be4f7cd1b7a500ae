// The store window's own French texts; those of the library's operations and dialog are in
// library/labels.hpp, those of the tool window and session in desktop/texts.hpp.
#pragma once

#include <span>
#include <string_view>

namespace nembra::desktop::store::text {

// Frame.
inline constexpr std::string_view app_name = "Nembra Store";
// The texts are views over string literals, which last as long as the program. Code that needs a
// std::string builds one explicitly, as a string_view does not convert by itself.
inline constexpr std::string_view platform_badge = "Linux";
inline constexpr std::string_view staging_subtitle = "TEST";
inline constexpr std::string_view main_navigation = "Navigation principale";
inline constexpr std::string_view offline_title = "Hors connexion";
inline constexpr std::string_view online_title = "Application locale";
inline constexpr std::string_view files_stay_local = "Vos fichiers restent sur cet appareil.";
inline constexpr std::string_view go_online = "Revenir en ligne";
inline constexpr std::string_view go_offline = "Utiliser hors connexion";
// Ends with a separator and a space, so text can be appended directly.
inline constexpr std::string_view version_line = "Nembra Desktop · ";
// Bare number without a "v" or a label, so any prefix has to come from the text around it.
inline constexpr std::string_view program_version = "1.0.3";
inline constexpr std::string_view offline_banner =
    "Hors connexion · vos outils installés restent disponibles.";
inline constexpr std::string_view cancel_download = "Annuler le téléchargement";
inline constexpr std::string_view back_to_library = "Retour à la bibliothèque";

// Catalogue.
inline constexpr std::string_view offline_catalogue = "Hors connexion. Votre bibliothèque reste disponible.";
inline constexpr std::string_view pagination_incoherent = "Pagination incohérente ; relancez la recherche.";
// Shown when the search job ends without a result; an error reported by the API has its own text
// from catalogue_error_message.
inline constexpr std::string_view catalogue_unavailable = "Catalogue indisponible.";
// The counterpart for a sheet job without a result. It appears in the Store tab's message line,
// not in a dialog.
inline constexpr std::string_view sheet_unavailable = "Fiche indisponible.";
inline constexpr std::string_view actions_incoherent = "Actions de la fiche incohérentes.";

// Store view.
inline constexpr std::string_view featured_tag = "À la une";
// For the hero's large button; the cards of the grid use see_sheet, which has no arrow.
inline constexpr std::string_view open_sheet = "Voir la fiche →";
// This title and the subtitle below appear whenever no item is loaded, which includes the time
// after a reset empties the grid.
inline constexpr std::string_view default_hero_title = "Les bons outils, au même endroit.";
inline constexpr std::string_view default_hero_subtitle =
    "Explorez le catalogue Nembra et trouvez ce qu’il vous faut.";
// Read by screen readers as the field's aria-label, since the search field has no visible label
// element.
inline constexpr std::string_view search_label = "Rechercher un outil";
inline constexpr std::string_view search_placeholder = "Rechercher un outil…";
inline constexpr std::string_view search_button = "Rechercher";
// Shares its name with the category_label function that turns a slug into text; the text:: prefix
// is what selects this constant.
inline constexpr std::string_view category_label = "Catégorie";
// Label of the option whose value is empty, meaning no filter.
inline constexpr std::string_view all_categories = "Toutes les catégories";
inline constexpr std::string_view sort_label = "Trier";
// Display text only: the value sent with the search is "recent", written in the filters, so
// rewording this label does not alter the query.
inline constexpr std::string_view sort_recent = "Plus récents";
inline constexpr std::string_view sort_name = "Nom";
inline constexpr std::string_view reset = "Réinitialiser";
inline constexpr std::string_view loading = "Chargement…";
// Reserved for a finished search without items or message; loading and failures have their own
// lines.
inline constexpr std::string_view no_result = "Aucun outil ne correspond à votre recherche.";
inline constexpr std::string_view all_tools = "Tous les outils";
// The leading space is part of the text, as the number is joined directly in front: 12 gives "12
// outils".
inline constexpr std::string_view tools_count_suffix = " outils";
inline constexpr std::string_view next_page = "Page suivante";
// Followed directly by the tool's name in an aria-label, hence the trailing space.
inline constexpr std::string_view sheet_of = "Fiche de ";
inline constexpr std::string_view see_sheet = "Voir la fiche";
inline constexpr std::string_view detail_label = "Fiche de l’outil";
// The trailing space separates the word from the number joined to it: "1.2.0" gives "Version
// 1.2.0".
inline constexpr std::string_view version_prefix = "Version ";
inline constexpr std::string_view permissions = "Permissions";
// Replaces the list when the manifest declares no permission.
inline constexpr std::string_view no_sensitive_permission = "Aucune permission sensible.";
inline constexpr std::string_view what_it_does = "Ce que cet outil peut faire";
// Label of the disabled install button when the library holds the tool in any version.
inline constexpr std::string_view already_installed = "Déjà installé";
inline constexpr std::string_view install = "Installer";
inline constexpr std::string_view close_sheet = "Fermer la fiche";

// Library view.
inline constexpr std::string_view library_title = "Votre bibliothèque";
inline constexpr std::string_view library_subtitle = "Vos outils installés, disponibles même hors connexion.";
inline constexpr std::string_view library_banner =
    "Certains fichiers locaux n’ont pas pu être vérifiés et restent désactivés.";
inline constexpr std::string_view library_empty_title = "Votre bibliothèque est vide";
inline constexpr std::string_view library_empty_text =
    "Explorez le Store pour découvrir les outils disponibles.";
inline constexpr std::string_view kept_versions = "Versions conservées";
inline constexpr std::string_view open = "Ouvrir";
inline constexpr std::string_view open_in_window = "Ouvrir dans une fenêtre";
inline constexpr std::string_view desktop_shortcut = "Raccourci sur le bureau";
inline constexpr std::string_view uninstall = "Désinstaller";
inline constexpr std::string_view previous_version = "Version précédente";
// Ends with a space after the colon, so that a reason can follow directly.
inline constexpr std::string_view unavailable_prefix = "Outil indisponible : ";

// Updates view.
inline constexpr std::string_view updates_title = "Mises à jour";
inline constexpr std::string_view check_updates = "Rechercher les mises à jour";
// The spaces on both sides are part of the text, because the two versions are joined to it
// directly: "1.2.0 → 1.3.0".
inline constexpr std::string_view update_arrow = " → ";
inline constexpr std::string_view update_button = "Mettre à jour";

// Account view.
inline constexpr std::string_view account_title = "Mon espace";
inline constexpr std::string_view account_intro =
    "Vos outils locaux restent disponibles sans compte et hors connexion.";
inline constexpr std::string_view account_connect_title = "Connecter mon compte";
inline constexpr std::string_view account_connect_text =
    "La connexion s’ouvre dans votre navigateur habituel. Aucun mot de passe n’est saisi dans l’application.";
inline constexpr std::string_view account_sign_in = "Se connecter dans le navigateur";
inline constexpr std::string_view account_cancel_sign_in = "Annuler la connexion";
inline constexpr std::string_view account_connected_title = "Compte connecté";
// Begins with a space, which keeps it apart from whatever stands just before it on the line.
inline constexpr std::string_view account_sync_label =
    " Synchroniser mes favoris et réglages sur cet appareil";
inline constexpr std::string_view account_no_upload =
    "Aucun fichier n’est envoyé. Ajouter un favori ne télécharge pas automatiquement l’outil.";
inline constexpr std::string_view account_sync_refresh = "Actualiser la synchronisation";
inline constexpr std::string_view account_sign_out = "Se déconnecter";
inline constexpr std::string_view account_shared_settings = "Réglages partagés";
inline constexpr std::string_view account_shared_favorites = "Favoris partagés";
inline constexpr std::string_view account_no_favorite = "Aucun favori synchronisé.";
inline constexpr std::string_view account_remove_favorite = "Retirer le favori";
inline constexpr std::string_view account_pick_label = "Ajouter un outil aux favoris";
inline constexpr std::string_view account_pick_none = "Choisir un outil";
inline constexpr std::string_view account_add_favorite = "Ajouter le favori";
inline constexpr std::string_view account_continue_in_browser =
    "Poursuivez dans votre navigateur puis autorisez cet appareil.";
inline constexpr std::string_view account_cancelling = "Annulation en cours…";
inline constexpr std::string_view account_load_failed = "Le compte n’a pas pu être chargé.";
inline constexpr std::string_view account_sign_out_failed = "La déconnexion n’a pas abouti.";

// The four shared preferences, in display order: key, label and options (value, text).
struct PreferenceOption {
    // The value is the stable code and the text is what the user reads. They can differ widely, as
    // with "pro" and "Compacte", so one must not be used for the other.
    std::string_view value;
    std::string_view text;
};
// One row of the preference table. It owns nothing: its views and its span point to constants that
// must outlive it.
struct PreferenceField {
    std::string_view key;
    std::string_view label;
    // A span lets rows with two and three options share one type; its length comes from the array
    // it is built from.
    std::span<const PreferenceOption> options;
};
// The option arrays stand before preference_fields because its rows refer to them, and they have
// static storage, so the spans stay valid.
inline constexpr PreferenceOption theme_options[] = {{"light", "Clair"}, {"dark", "Sombre"}};
inline constexpr PreferenceOption density_options[] = {
    {"simple", "Simple"}, {"medium", "Moyenne"}, {"pro", "Compacte"}};
inline constexpr PreferenceOption type_options[] = {{"standard", "Standard"}, {"large", "Grande"}};
// Each language is named in its own language, so a reader can find it whatever the language of the
// rest.
inline constexpr PreferenceOption lang_options[] = {{"fr", "Français"}, {"en", "English"}};
// The order of the rows is the display order. Choosing "Grande" under "Taille du texte"
// corresponds to key "type" and value "large". A new preference needs its own option array above
// and a row here.
inline constexpr PreferenceField preference_fields[] = {
    {"theme", "Thème", theme_options},
    {"density", "Densité", density_options},
    {"type", "Taille du texte", type_options},
    {"lang", "Langue préférée", lang_options},
};

} // namespace nembra::desktop::store::text
