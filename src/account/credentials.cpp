/*
 * Keeps account secrets as named records in a SecretBackend and builds the sign-in operations on
 * top of them. Each record operation of SystemCredentials first checks its sequence, then opens
 * the item through entry, then makes the backend call and maps the failure to a fixed text. The
 * free functions work through the CredentialStore interface alone. None of them can change several
 * records at once, so their order of writes and removals decides what an interruption leaves
 * behind.
 */
#include "src/account/credentials.h"

#include "src/deployment/deployment.h"
#include "src/telemetry/reporting.h"

namespace kestro::platform {
namespace {

constexpr std::string_view kDebugSuffix = ".debug";

}  // namespace

std::string application_identifier(std::string_view configured, std::optional<std::string_view> bundle) {
  const std::string debug = std::string(configured) + std::string(kDebugSuffix);
  // With "app" configured, the bundle "app.debug" is returned as it is, while any other bundle
  // gives "app". A configured name that already ends in ".debug" is never extended.
  if (bundle && *bundle == debug && !configured.ends_with(kDebugSuffix)) return std::string(*bundle);
  return std::string(configured);
}

SystemCredentials SystemCredentials::for_app(std::string_view store_name, std::shared_ptr<SecretBackend> backend,
                                             const async::Sequence* sequence) {
  const std::string identifier = application_identifier(appconfig::deployment().identifier, std::nullopt);
  return SystemCredentials(identifier + "." + std::string(store_name), std::move(backend), sequence);
}

SystemCredentials::SystemCredentials(std::string service, std::shared_ptr<SecretBackend> backend,
                                     const async::Sequence* sequence)
    : service_(std::move(service)), backend_(std::move(backend)) {
  // Without a sequence the checker stays empty and on_sequence does nothing.
  if (sequence) checker_.emplace(*sequence);
}

void SystemCredentials::on_sequence() const {
  if (checker_) KESTRO_ON_SEQUENCE(*checker_);
}

// Run before every get, set and erase, so that unreachable storage is reported as such and not as
// a failed read or save. Every kind of open failure gives the same text.
Status SystemCredentials::entry(std::string_view record) const {
  auto opened = backend_->open(service_, record);
  if (!opened.ok()) return Err(kCredentialStorageUnavailable);
  return {};
}

Result<std::optional<std::string>> SystemCredentials::read(std::string_view record) const {
  on_sequence();
  KESTRO_TRY(entry(record));
  auto data = backend_->get(service_, record);
  if (data.ok()) return std::optional<std::string>(std::move(data).value());
  // A missing item is a successful read of nothing; callers rely on this to tell "not signed in"
  // from a storage failure.
  if (data.error().kind == SecretError::Kind::kNotFound) return std::optional<std::string>();
  // The dot is part of the match: "app.byok" gets the special text, "app.mybyok" does not.
  const std::string byok_suffix = "." + std::string(kByokStoreName);
  if (service_.ends_with(byok_suffix)) return Err(kByokReadFailed);
  return Err(kCouldNotReadCredential);
}

Status SystemCredentials::write_verified(std::string_view record, std::string_view secret) const {
  on_sequence();
  KESTRO_TRY(entry(record));
  if (!backend_->set(service_, record, secret).ok()) return Err(kCouldNotSaveCredential);
  // Read back in the same job: nothing else in the process can change the item in between.
  auto back = backend_->get(service_, record);
  if (!back.ok()) return Err(kCouldNotVerifyCredential);
  // A mismatch is only reported: the item stays as it was written, so after an error the record
  // may hold the old data, the new data or something else.
  if (*back != secret) return Err(kCredentialVerificationFailed);
  return {};
}

Status SystemCredentials::remove(std::string_view record) const {
  on_sequence();
  KESTRO_TRY(entry(record));
  auto erased = backend_->erase(service_, record);
  if (erased.ok() || erased.error().kind == SecretError::Kind::kNotFound) return {};
  // Only this kind is logged, because its detail is the system's own text and holds no secret. The
  // caller gets the same error for every kind.
  if (erased.error().kind == SecretError::Kind::kSystem) {
    telemetry::log_error(std::string(kCredentialRemovalFailedPrefix) + std::string(record) +
                         "): " + erased.error().detail);
  }
  return Err(kCouldNotRemoveCredential);
}

Result<std::optional<codec::Uuid>> LoginAttempt::UuidText::read(const json::Value& value) {
  // Null and a missing owner both mean none; text that is not a UUID fails the parse of the whole
  // attempt.
  if (value.is_null()) return std::optional<codec::Uuid>();
  if (!value.is_string()) return Err(json::invalid_type(value, "a UUID string"));
  auto id = codec::Uuid::parse(value.get_ref<const std::string&>());
  if (!id.ok()) return Err(json::invalid_value(value, "a UUID string"));
  return std::optional<codec::Uuid>(*id);
}

json::Value LoginAttempt::UuidText::write(const std::optional<codec::Uuid>& value) {
  if (!value) return nullptr;
  return value->to_string();
}

Result<std::optional<codec::Uuid>> read_local_history_owner(const CredentialStore& store) {
  // The token is read first because an owner record counts only beside a token; without one it is
  // ignored, even when it is malformed.
  auto token = KESTRO_TRY(store.read(kRefreshTokenRecord));
  if (!token) return std::optional<codec::Uuid>();
  auto owner = KESTRO_TRY(store.read(kLocalHistoryOwnerRecord));
  if (!owner) return std::optional<codec::Uuid>();
  auto id = codec::Uuid::parse(*owner);
  if (!id.ok()) return Err(kInvalidLocalIdentity);
  return std::optional<codec::Uuid>(*id);
}

Result<bool> save_session_credentials(const CredentialStore& store, const codec::Uuid& owner,
                                      std::string_view refresh_token) {
  const std::string owner_text = owner.to_string();
  auto stored = store.read(kLocalHistoryOwnerRecord);
  // A failed read of the owner is treated like a different owner and takes the full rewrite below,
  // which does not depend on what was stored.
  if (stored.ok() && *stored && **stored == owner_text) {
    return store.write_verified(kRefreshTokenRecord, refresh_token).ok();
  }
  // From here until the last write there is no owner record, so read_local_history_owner answers
  // none if the sequence stops halfway, whichever token is stored.
  KESTRO_TRY(store.remove(kLocalHistoryOwnerRecord));
  KESTRO_TRY(store.write_verified(kRefreshTokenRecord, refresh_token));
  KESTRO_TRY(store.write_verified(kLocalHistoryOwnerRecord, owner_text));
  return true;
}

Status clear_auth_credentials(const CredentialStore& store) {
  Status first;
  // The owner goes first, so a stop partway cannot leave it beside a token saved later for someone
  // else. The account-deletion record is not touched.
  for (std::string_view record :
       {kLocalHistoryOwnerRecord, kRefreshTokenRecord, kLoginAttemptRecord, kSignedOutSupersededRecord}) {
    Status removed = store.remove(record);
    if (!removed.ok() && first.ok()) first = std::move(removed);
  }
  return first;
}

Result<ConsumedLogin> consume_callback(const CredentialStore& store, const CallbackOutcome& outcome) {
  auto text = KESTRO_TRY(store.read(kLoginAttemptRecord));
  if (!text) return Err(kLoginAttemptMissing);
  // If the removal fails, the attempt is not used at all; otherwise it could be consumed again.
  KESTRO_TRY(store.remove(kLoginAttemptRecord));
  auto attempt = json::from_text<LoginAttempt>(*text);
  if (!attempt.ok()) return Err(kInvalidLoginAttempt);
  // Checked last, so a callback that brought an error also uses up the attempt, and an unreadable
  // attempt is reported ahead of that error.
  if (!outcome.succeeded) return Err(outcome.text);
  return ConsumedLogin{std::move(attempt).value(), outcome.text};
}

}  // namespace kestro::platform
