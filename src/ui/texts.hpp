// The fixed texts the renderer shows, in one place.
#pragma once

#include <string_view>

namespace nembra::ui::text {

// UiBoundary shows this for every failed check, be it a limit, the schema, a repeated key or a
// chart mismatch.
inline constexpr std::string_view invalid_ui = "Interface de l\u2019outil invalide.";
inline constexpr std::string_view unsupported_kind = "Composant non pris en charge.";
inline constexpr std::string_view table_caption = "Tableau de données";
inline constexpr std::string_view toolbar_name = "Outils";
inline constexpr std::string_view tabs_name = "Onglets";
// Ends in a dash and a space, so more text can follow directly; copy it into a std::string first,
// since a view cannot grow.
inline constexpr std::string_view chart_caption = "Graphique \u2014 ";
inline constexpr std::string_view chart_name = "Graphique : données disponibles dans le tableau";
inline constexpr std::string_view chart_summary = "Données du graphique";
inline constexpr std::string_view chart_table_caption = "Valeurs du graphique";
inline constexpr std::string_view chart_category = "Catégorie";

} // namespace nembra::ui::text
