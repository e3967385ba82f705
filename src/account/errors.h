// Fixed texts of the account platform: error codes the front end matches, sentences meant for the
// user, and the messages of its logs. Callers compare codes, never sentences.
#pragma once

#include <string_view>

namespace kestro::platform {

// Configuration.
// The configuration is missing or fails one of its checks.
inline constexpr std::string_view kPlatformNotConfigured = "PLATFORM_NOT_CONFIGURED";
// A path does not resolve to an address of the configured platform.
inline constexpr std::string_view kInvalidPlatformPath = "INVALID_PLATFORM_PATH";

// The credential store. kCredentialLockFailed: an earlier credential job of this run failed by
// throwing, so the records may be half-changed and no more work is done on them.
inline constexpr std::string_view kCredentialLockFailed = "Credential storage lock failed";
inline constexpr std::string_view kCredentialStorageUnavailable = "System credential storage is unavailable";
inline constexpr std::string_view kCouldNotReadCredential = "Could not read the system credential storage";
inline constexpr std::string_view kByokReadFailed =
    "Your own API key could not be read from the keyring. Unlock the desktop's keyring (the Secret Service) and "
    "try again, or save the key again.";
inline constexpr std::string_view kCouldNotSaveCredential = "Could not save the system credential";
inline constexpr std::string_view kCouldNotVerifyCredential = "Could not verify the saved credential";
inline constexpr std::string_view kCredentialVerificationFailed = "System credential verification failed";
inline constexpr std::string_view kCouldNotRemoveCredential = "Could not remove the system credential";
inline constexpr std::string_view kCredentialTaskFailed = "Credential storage task failed";
inline constexpr std::string_view kInvalidLocalIdentity = "INVALID_LOCAL_IDENTITY";
inline constexpr std::string_view kLoginAttemptMissing = "LOGIN_ATTEMPT_MISSING";
inline constexpr std::string_view kInvalidLoginAttempt = "INVALID_LOGIN_ATTEMPT";
// Logged (with the record name and the system's text) when deleting a record fails in the system.
inline constexpr std::string_view kCredentialRemovalFailedPrefix = "Credential removal failed (";
// Written once to standard error when no Secret Service answers: the credential store has no
// other place to keep secrets, and says what the desktop session lacks.
inline constexpr std::string_view kSecretServiceNeeded =
    "System credential storage is unavailable: Kestro keeps its sign-in in the desktop's Secret Service, and none "
    "is running in this session (install and start one, such as GNOME Keyring)";

// Accounts, tokens and the platform transport.
inline constexpr std::string_view kAuthRequired = "AUTH_REQUIRED";
inline constexpr std::string_view kAuthUnavailable = "AUTH_UNAVAILABLE";
inline constexpr std::string_view kAuthFailed = "AUTH_FAILED";
inline constexpr std::string_view kAccountChanged = "ACCOUNT_CHANGED";
inline constexpr std::string_view kInvalidAuthResponse = "INVALID_AUTH_RESPONSE";
inline constexpr std::string_view kInvalidSystemTime = "INVALID_SYSTEM_TIME";
inline constexpr std::string_view kNetworkUnavailable = "NETWORK_UNAVAILABLE";
inline constexpr std::string_view kRateLimited = "RATE_LIMITED";
inline constexpr std::string_view kPlatformUnavailable = "PLATFORM_UNAVAILABLE";
inline constexpr std::string_view kPlatformError = "PLATFORM_ERROR";
inline constexpr std::string_view kPlatformResponseTooLarge = "PLATFORM_RESPONSE_TOO_LARGE";
inline constexpr std::string_view kInvalidPlatformResponse = "INVALID_PLATFORM_RESPONSE";

// Reports of the account session (operation "auth").
inline constexpr std::string_view kAuthOperation = "auth";
inline constexpr std::string_view kRefreshTokenRejected = "REFRESH_TOKEN_REJECTED";
inline constexpr std::string_view kRefreshTokenAlreadyEnded = "The refresh token had already ended";
inline constexpr std::string_view kRefreshTokenNotSaved = "REFRESH_TOKEN_NOT_SAVED";
inline constexpr std::string_view kSignOutMarkerNotSuperseded = "SIGN_OUT_MARKER_NOT_SUPERSEDED";

// The account commands.
inline constexpr std::string_view kCouldNotSaveAccountCache = "Could not save the account cache";
inline constexpr std::string_view kInstallationMarkerOperation = "installation_marker";

// E-mail code sign-in.
inline constexpr std::string_view kInvalidProfile = "INVALID_PROFILE";
inline constexpr std::string_view kInvalidEmail = "INVALID_EMAIL";
inline constexpr std::string_view kAccountEventFailed = "ACCOUNT_EVENT_FAILED";
inline constexpr std::string_view kAccountChangedEvent = "account-changed";

// Browser sign-in.
inline constexpr std::string_view kLoginAlreadyPending = "LOGIN_ALREADY_PENDING";
inline constexpr std::string_view kLoginAttemptExpired = "LOGIN_ATTEMPT_EXPIRED";
inline constexpr std::string_view kLoginCancelled = "LOGIN_CANCELLED";
inline constexpr std::string_view kIdentityAlreadyLinked = "IDENTITY_ALREADY_LINKED";
inline constexpr std::string_view kProviderAuthFailed = "PROVIDER_AUTH_FAILED";
inline constexpr std::string_view kBrowserUnavailable = "BROWSER_UNAVAILABLE";
inline constexpr std::string_view kAccountErrorEvent = "account-error";
inline constexpr std::string_view kSignInCouldNotComplete = "Browser sign-in could not complete";
inline constexpr std::string_view kCouldNotSaveProviderIndicator = "Could not save the sign-in provider indicator";
inline constexpr std::string_view kMissingAuthSession = "Missing auth session identifier";

// The loopback callback server of browser sign-in.
inline constexpr std::string_view kCallbackPortUnavailable = "CALLBACK_PORT_UNAVAILABLE";
inline constexpr std::string_view kInvalidAuthCallback = "INVALID_AUTH_CALLBACK";
inline constexpr std::string_view kBrowserCallbackOperation = "account_browser_callback";
inline constexpr std::string_view kNoCallbackPort = "No loopback callback port is available";

// The sign-out marker.
inline constexpr std::string_view kStorageUnavailable = "STORAGE_UNAVAILABLE";
inline constexpr std::string_view kCouldNotRemoveSignOutMarker = "Could not remove the sign-out marker";

}  // namespace kestro::platform
