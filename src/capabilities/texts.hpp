// The texts and wire codes of the capability side, in one place.
#pragma once

#include <string_view>

namespace nembra::capabilities::text {

// Consent prompt labels of a request's target.
inline constexpr std::string_view kClipboardLabel = "Presse-papiers";
inline constexpr std::string_view kFileDialogLabel = "Boîte de sélection de fichier";

// Wire codes a tool receives.
inline constexpr std::string_view kCancelled = "CANCELLED";
inline constexpr std::string_view kPermission = "PERMISSION";
inline constexpr std::string_view kInvalidHandle = "INVALID_HANDLE";
inline constexpr std::string_view kInvalidInput = "INVALID_INPUT";
inline constexpr std::string_view kQuota = "QUOTA";
inline constexpr std::string_view kNetworkDenied = "NETWORK_DENIED";
inline constexpr std::string_view kUnsupported = "UNSUPPORTED";
inline constexpr std::string_view kUnavailable = "UNAVAILABLE";

// Status texts of the tool session's settle.
inline constexpr std::string_view kToolClosed = "Outil fermé";
inline constexpr std::string_view kHostUnavailable = "Hôte indisponible";
inline constexpr std::string_view kAuthorisationHandled = "Autorisation traitée";

// Told once by the host whose request set a damaged storage record aside.
inline constexpr std::string_view kStorageSetAside =
    "Le stockage de l’outil était illisible : il a été mis de côté et l’outil repart d’un stockage vide.";

// File name proposed by a save dialog when the tool gives none.
inline constexpr std::string_view kDefaultSaveName = "download.bin";
// Name reported for a picked file whose name is not UTF-8.
inline constexpr std::string_view kFallbackFileName = "file";
// Storage profile of the capability hosts.
inline constexpr std::string_view kLocalProfile = "local";

// Thread names.
inline constexpr std::string_view kNativeIoThread = "nembra-native-io";
inline constexpr std::string_view kDnsThread = "nembra-dns";

} // namespace nembra::capabilities::text
