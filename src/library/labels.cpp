#include "library/labels.hpp"

#include <array>
#include <utility>

namespace nembra::library {

std::string_view permission_label(std::string_view permission) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> labels = {{
        {"file.pick", "Choisir un fichier"},
        {"file.read", "Lire le fichier choisi"},
        {"file.save", "Enregistrer un fichier"},
        {"storage.read", "Lire les préférences de cet outil"},
        {"storage.write", "Mémoriser les préférences de cet outil"},
        {"network.fetch", "Accéder aux adresses réseau autorisées"},
        {"clipboard.write", "Écrire dans le presse-papiers"},
    }};
    for (const auto& [name, label] : labels)
        if (name == permission) return label;
    return text::other_permission;
}

} // namespace nembra::library
