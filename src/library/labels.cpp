/*
 * Holds the French permission labels in a compile-time table and looks them up there by permission
 * name.
 */
#include "library/labels.hpp"

#include "core/permissions.hpp"

namespace nembra::library {
namespace {

constexpr core::PermissionTexts labels = {
    "Choisir un fichier",
    "Lire le fichier choisi",
    "Enregistrer un fichier",
    "Lire les préférences de cet outil",
    "Mémoriser les préférences de cet outil",
    "Accéder aux adresses réseau autorisées",
    "Écrire dans le presse-papiers",
};
// A kind left without its text stops the build here.
static_assert(core::has_every_kind(labels));

} // namespace

std::string_view permission_label(std::string_view permission) {
    return core::permission_text(labels, permission, text::other_permission);
}

} // namespace nembra::library
