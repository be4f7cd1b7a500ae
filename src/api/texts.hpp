// The French sentences and the fixed texts of the web API client and the account.
#pragma once

#include <string_view>

namespace nembra::api::text {

// Catalogue client.
inline constexpr std::string_view offline = "Hors connexion. Votre bibliothèque reste disponible.";
// The views point at literals that live as long as the program, so they can be kept without
// copying. With accents and typographic apostrophes in UTF-8, size() counts bytes rather than
// letters: the apostrophe here takes three.
inline constexpr std::string_view not_found = "Cet outil n’est plus disponible.";
inline constexpr std::string_view unavailable = "Catalogue indisponible. Réessayez dans un instant.";
inline constexpr std::string_view response_too_large = "Réponse trop volumineuse.";
inline constexpr std::string_view catalogue_response_invalid = "Réponse du catalogue invalide.";
inline constexpr std::string_view search_invalid = "Recherche invalide.";
inline constexpr std::string_view page_invalid = "Page invalide.";
inline constexpr std::string_view id_invalid = "Identifiant invalide.";
inline constexpr std::string_view identity_invalid = "Identité invalide.";
inline constexpr std::string_view revocations_invalid = "Liste signée invalide.";
inline constexpr std::string_view channels_invalid = "Canaux Runtime invalides.";
inline constexpr std::string_view remote_fingerprint_mismatch = "Empreinte distante incohérente.";
inline constexpr std::string_view version_revoked = "Cette version a été révoquée.";
// This literal is separate from application_version, so changing one leaves the other as it is.
inline constexpr std::string_view user_agent = "NembraDesktop/1.0";

// Device session and credential store.
inline constexpr std::string_view keyring_unavailable = "Trousseau du système indisponible.";
inline constexpr std::string_view keyring_session_invalid = "Session du trousseau invalide.";
inline constexpr std::string_view session_invalid = "Session invalide.";
inline constexpr std::string_view session_too_large = "Session trop volumineuse.";
inline constexpr std::string_view keyring_refused = "Le trousseau du système a refusé la session.";
inline constexpr std::string_view keyring_delete_failed = "La session n’a pas pu être effacée du trousseau.";
inline constexpr std::string_view target_prefix = "Nembra/desktop/";

// Account request.
inline constexpr std::string_view account_offline = "Hors connexion. Les outils locaux restent disponibles.";
inline constexpr std::string_view connection_unavailable = "Connexion indisponible.";
// A fixed token rather than a sentence to show; session_expired and session_revoked hold the
// wording for people. Code that compares against it depends on the exact spelling.
inline constexpr std::string_view session_expired_marker = "SESSION_EXPIRED";
inline constexpr std::string_view request_invalid = "Requête invalide.";
inline constexpr std::string_view account_unreachable = "Compte momentanément injoignable.";
inline constexpr std::string_view data_changed =
    "Les données ont changé sur un autre appareil. Actualisez avant de réessayer.";
inline constexpr std::string_view account_refused =
    "Opération du compte refusée. Vérifiez la synchronisation sur le Web.";
inline constexpr std::string_view response_interrupted = "Réponse interrompue.";
inline constexpr std::string_view account_response_invalid = "Réponse du compte invalide.";
inline constexpr std::string_view ai_not_allowed =
    "Autorisez l’IA pour cet appareil depuis les réglages Web de votre compte.";
inline constexpr std::string_view ai_service_budget =
    "Le budget IA quotidien de Nembra est épuisé pour tout le service.";
inline constexpr std::string_view ai_credits =
    "Vos crédits IA sont épuisés. Ils reviennent au prochain créneau de trois heures.";
inline constexpr std::string_view ai_rate_limited =
    "Le service IA limite temporairement les demandes. Réessayez plus tard.";
inline constexpr std::string_view ai_disabled =
    "L’assistant IA n’est pas activé sur ce service. Aucun outil n’a été exécuté.";
inline constexpr std::string_view ai_unavailable =
    "L’IA est momentanément indisponible. Aucun outil n’a été exécuté.";
// The closing slash belongs to the prefix: without it, a prefix test would also match a path such
// as /api/v1/aid.
inline constexpr std::string_view ai_path_prefix = "/api/v1/ai/";
inline constexpr std::string_view account_header = "X-Nembra-Account";
// HttpResponse::header ignores ASCII case in names, so a response spelling this header in lower
// case is still found.
inline constexpr std::string_view limit_source_header = "X-Nembra-Limit-Source";
inline constexpr std::string_view limit_scope_header = "X-Nembra-Limit-Scope";

// Browser sign-in.
inline constexpr std::string_view come_back_online = "Revenez en ligne pour connecter votre compte.";
inline constexpr std::string_view listener_bind_failed = "Le retour du navigateur n’a pas pu être préparé.";
inline constexpr std::string_view listener_unavailable = "Retour navigateur indisponible.";
inline constexpr std::string_view local_address_unavailable = "Adresse locale indisponible.";
inline constexpr std::string_view sign_in_url_invalid = "Adresse de connexion invalide.";
inline constexpr std::string_view request_id_invalid = "Demande invalide.";
inline constexpr std::string_view sign_in_url_refused = "Adresse de connexion refusée.";
inline constexpr std::string_view browser_failed = "Le navigateur n’a pas pu être ouvert.";
inline constexpr std::string_view sign_in_cancelled_or_expired = "Connexion annulée ou expirée.";
inline constexpr std::string_view browser_return_failed = "Le retour du navigateur a échoué.";
inline constexpr std::string_view return_invalid = "Retour invalide.";
inline constexpr std::string_view sign_in_cancelled = "Connexion annulée.";
inline constexpr std::string_view received_session_invalid = "Session reçue invalide.";
inline constexpr std::string_view required_scope = "sync:read";
// The empty line ends the headers and the zero length says that no body follows, so the browser
// has the whole reply without waiting for more.
inline constexpr std::string_view reply_refusal =
    "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
// Content-Length must equal the byte count of the last literal, now 63. The sentence is written
// without accents, so each letter is one byte; a single "é" in UTF-8 would add one byte and
// require 64. Change the sentence and the number together.
inline constexpr std::string_view reply_success =
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain; charset=utf-8\r\nCache-Control: no-store\r\n"
    "Referrer-Policy: no-referrer\r\nContent-Length: 63\r\nConnection: close\r\n\r\n"
    "Connexion Nembra terminee. Vous pouvez revenir a l'application.";

// Account operations.
inline constexpr std::string_view setting_invalid = "Réglage invalide.";
inline constexpr std::string_view tool_invalid = "Outil invalide.";
inline constexpr std::string_view connect_first = "Connectez votre compte d’abord.";
inline constexpr std::string_view enable_sync = "Activez la synchronisation sur cet appareil.";
inline constexpr std::string_view library_invalid = "Bibliothèque invalide.";
inline constexpr std::string_view library_too_large = "Bibliothèque trop volumineuse.";
inline constexpr std::string_view sync_disabled_on_web = "La synchronisation a été désactivée sur le Web.";
inline constexpr std::string_view preferences_invalid = "Préférences invalides.";
inline constexpr std::string_view account_cache_not_cleared = "Cache du compte non effacé.";
inline constexpr std::string_view session_expired = "Session expirée. Reconnectez-vous.";
inline constexpr std::string_view session_revoked = "Session expirée ou révoquée. Reconnectez-vous.";
inline constexpr std::string_view signed_out = "Déconnecté. Les outils et fichiers locaux sont conservés.";
inline constexpr std::string_view signed_out_locally =
    "Session locale effacée. Si hors connexion, révoquez aussi cet appareil depuis le Web.";
inline constexpr std::string_view metadata_file = "account-metadata.json";

// Revocation client.
inline constexpr std::string_view revoked = "REVOKED";
inline constexpr std::string_view revocation_channel_unknown = "Canal de révocation inconnu.";
inline constexpr std::string_view revocation_root_invalid = "Racine de révocation invalide.";
// Given both for a stored list and for a fetched one that does not verify against the root.
inline constexpr std::string_view revocation_signature_invalid = "Signature de révocation invalide.";
inline constexpr std::string_view revocation_clock_back =
    "Horloge reculée ; vérification de sécurité requise.";
// Offline only: there is no cache file, or the one present could not be read or parsed.
inline constexpr std::string_view revocation_no_list =
    "Reconnexion requise : aucune liste de révocation signée.";
// Online only, for two cases: the fetched list is outside its validity window, or it is not a
// successor of the stored one.
inline constexpr std::string_view revocation_replayed = "Liste expirée ou rejouée ; reconnexion requise.";
// Offline only. The test behind it compares the clock with the list's own issued_at and
// valid_until; no 24-hour constant takes part, so the figure in the sentence has to follow the
// validity given to the lists.
inline constexpr std::string_view revocation_stale =
    "Reconnexion requise : la liste signée dépasse 24 heures.";
// Comes from a cache that could not be turned into text for writing, for revocations and Runtime
// channels alike; failures while reading have other outcomes.
inline constexpr std::string_view cache_invalid = "Cache invalide.";
// Looked up in the folder of config.trust_path. When present, it takes the place of the built-in
// revocation root.
inline constexpr std::string_view revocation_root_file = "revocation-root.json";

// Runtime update check.
inline constexpr std::string_view runtime_channel_unknown = "Canal Runtime inconnu.";
inline constexpr std::string_view runtime_root_invalid = "Racine Runtime invalide.";
// An unparsable Runtime cache ends the check, even online, whereas an unparsable revocation cache
// counts as absent.
inline constexpr std::string_view runtime_cache_invalid = "Cache Runtime invalide.";
inline constexpr std::string_view runtime_signature_invalid = "Signature Runtime invalide.";
inline constexpr std::string_view runtime_clock_back = "Horloge reculée ; reconnectez Nembra.";
inline constexpr std::string_view runtime_reconnect = "Reconnectez Nembra pour vérifier sa version.";
// One sentence for every reason the current envelope can be turned down, since signature, sequence
// and time are judged in a single call.
inline constexpr std::string_view runtime_rejected =
    "Version Runtime expirée, rejouée ou signature invalide.";
// Two documents carry the same sequence number but differ in content, so neither can be taken as
// the later one.
inline constexpr std::string_view runtime_equivocal = "Version Runtime équivoque refusée.";
// check_runtime_channels parses this as three plain numbers. A suffix such as "1.0.3-beta" would
// not parse, and no update would then be offered.
inline constexpr std::string_view application_version = "1.0.3";

} // namespace nembra::api::text
