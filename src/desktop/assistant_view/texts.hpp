// The assistant's own French texts, exactly as shown.
#pragma once

#include <array>
#include <string_view>

namespace nembra::desktop::assistant_view::text {

// Requests.
inline constexpr std::string_view catalogue_not_loaded =
    "Le catalogue n’est pas encore chargé. Ouvrez le Store, puis réessayez.";

// Composer and reply.
inline constexpr std::string_view invalid_reply = "Réponse invalide. Rien n’a été exécuté.";

// Attachments and result files.
inline constexpr std::string_view too_large =
    "L’assistant accepte des fichiers de 700 Ko maximum. Ouvrez l’outil pour les plus gros.";
inline constexpr std::string_view file_saved = "Fichier enregistré.";
inline constexpr std::string_view save_failed = "Enregistrement impossible.";
inline constexpr std::string_view default_file_name = "fichier";
// Written without the accent the French word carries and without an extension, as befits the base
// of a file name.
inline constexpr std::string_view default_result_base = "resultat";

// The view.
inline constexpr std::string_view new_conversation = "Nouvelle conversation";
inline constexpr std::string_view try_example = "Essayer un exemple local";
inline constexpr std::string_view quota_label = "Crédits IA restants";
inline constexpr std::string_view typing = "Nembra IA travaille…";
inline constexpr std::string_view mark = "✦";
inline constexpr std::string_view greeting = "Bonjour, comment puis-je vous aider ?";
// The compiler joins the two literals with nothing between them: the space after “plusieurs” is
// what keeps the words apart. The same holds for the consent text.
inline constexpr std::string_view intro = "Discutez avec l’assistant ou demandez-lui d’enchaîner plusieurs "
                                          "outils. Vos fichiers restent sur cet appareil.";
// The first idea comes to 25 × 48 + 10 = 1,210. A fourth entry does not compile until the size is
// raised, while removing one without lowering it leaves an empty view at the end.
inline constexpr std::array<std::string_view, 3> ideas = {
    "Multiplie 25 par 48 puis ajoute 10",
    "Quels outils pour calculer le hash d’un fichier ?",
    "À quoi tu sers et que peux-tu faire ?",
};
inline constexpr std::string_view offline_notice =
    "IA indisponible hors connexion. Vos outils installés restent disponibles.";
inline constexpr std::string_view files_label = "Fichiers joints";
inline constexpr std::string_view attach_label = "Joindre un fichier";
// Repeats the promise of the intro and the consent text that files stay on the device; a change to
// one has to be carried to the others.
inline constexpr std::string_view attach_title = "Joindre un fichier (il reste sur cet appareil)";
inline constexpr std::string_view message_label = "Votre message";
inline constexpr std::string_view placeholder = "Écrivez à Nembra IA…";
inline constexpr std::string_view send_label = "Envoyer";
// The third-party service the request reaches is the server's business: the box names Nembra's.
inline constexpr std::string_view consent = " J’autorise l’envoi de mes messages, sans données privées, au "
                                            "service IA de Nembra. Mes fichiers ne sont "
                                            "jamais envoyés.";
// Names the place of the checkbox, below the message field, so the layout and this sentence have
// to change together.
inline constexpr std::string_view consent_needed =
    "Cochez l’autorisation d’envoi sous le champ de message pour écrire à Nembra IA.";
inline constexpr std::string_view reply_label = "Réponse de l’assistant";
inline constexpr std::string_view local_action = "Action locale";
inline constexpr std::string_view proposed_action = "Action proposée";
// Begins with a space because a count comes before it: 3 gives “3 actions à la suite”.
inline constexpr std::string_view actions_in_a_row_suffix = " actions à la suite";
inline constexpr std::string_view launch_one = "Lancer l’action";
// The plural button is built around a count, with the spaces held in the two parts: 3 gives
// “Lancer les 3 actions”. A single action has launch_one, since the plural would read wrong.
inline constexpr std::string_view launch_prefix = "Lancer les ";
inline constexpr std::string_view launch_suffix = " actions";
inline constexpr std::string_view decline = "Refuser";
inline constexpr std::string_view declined = "Refusée";
inline constexpr std::string_view local_result = "Résultat local — aucun envoi au cloud";
inline constexpr std::string_view save_prefix = "Enregistrer ";
inline constexpr std::string_view remove_prefix = "Retirer ";
// Lower case and with a trailing space, so it reads on inside a sentence.
inline constexpr std::string_view your_file_prefix = "votre fichier ";
inline constexpr std::string_view step_prefix = "étape ";

// The built-in example.
inline constexpr std::string_view example_question = "Exemple local : multiplier 25 par 48";
inline constexpr std::string_view example_answer =
    "Exemple local, sans IA. La calculatrice doit être installée.";

} // namespace nembra::desktop::assistant_view::text
