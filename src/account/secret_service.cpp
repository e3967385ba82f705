// The credential store's backend on Linux: the desktop session's Secret Service (GNOME Keyring,
// KWallet's bridge, ...) through libsecret.
#include <libsecret/secret.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>

#include "base/text/utf8.h"
#include "src/account/credentials.h"

namespace kestro::platform {
namespace {

// Items are matched by their attributes only, so any client that looks up `service` and `account`
// finds them (secret-tool among others).
const SecretSchema* credential_schema() {
  // Static, so the returned pointer stays valid for the whole run; the entry with a null name ends
  // the attribute list.
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

// unique_ptr skips its deleter on null, so an ErrorPtr may wrap the untouched null of a call that
// succeeded.
struct ErrorFree {
  void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
  void operator()(SecretValue* value) const { secret_value_unref(value); }
};

// Copies the message, so the caller may free the error afterwards. A null error is accepted and
// gives "unknown failure".
SecretError system_error(GError* error) {
  return SecretError{SecretError::Kind::kSystem, error && error->message ? error->message : "unknown failure"};
}

// Keeps no connection or item between calls, only the warning flag. The libsecret calls are the
// synchronous ones, so each operation blocks its thread until the service answers.
class SecretServiceBackend final : public SecretBackend {
 public:
  Result<void, SecretError> open(std::string_view, std::string_view) override {
    GError* raw = nullptr;
    // Opening a session asks the service itself, so a bus without a Secret Service fails here
    // rather than in the middle of a write.
    SecretService* service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    ErrorPtr error(raw);
    if (!service) {
      // exchange returns the old value, so only the first failure prints, even when several
      // threads fail at once; each failure still returns kUnavailable.
      if (!warned_.exchange(true)) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(kSecretServiceNeeded.size()), kSecretServiceNeeded.data());
      }
      return Err(SecretError{SecretError::Kind::kUnavailable, error ? error->message : ""});
    }
    g_object_unref(service);
    return {};
  }

  Result<std::string, SecretError> get(std::string_view service, std::string_view account) override {
    // A string_view need not end in a NUL, which libsecret's C strings require, so both names are
    // copied first.
    const std::string s(service);
    const std::string a(account);
    GError* raw = nullptr;
    std::unique_ptr<SecretValue, ValueUnref> value(secret_password_lookup_binary_sync(
        credential_schema(), nullptr, &raw, "service", s.c_str(), "account", a.c_str(), nullptr));
    ErrorPtr error(raw);
    // A null value has two meanings, so the error is tested first: with an error the lookup
    // failed, without one no item matched.
    if (error) return Err(system_error(error.get()));
    if (!value) return Err(SecretError{SecretError::Kind::kNotFound, ""});
    gsize length = 0;
    // The bytes belong to `value`; they are copied by length into `text` before it is released.
    const gchar* bytes = secret_value_get(value.get(), &length);
    std::string text(bytes ? bytes : "", bytes ? length : 0);
    if (!text::is_valid_utf8(text)) return Err(SecretError{SecretError::Kind::kOther, "not UTF-8 text"});
    return text;
  }

  Result<void, SecretError> set(std::string_view service, std::string_view account, std::string_view secret) override {
    const std::string s(service);
    const std::string a(account);
    // The label is only for display, for example "svc user" for service "svc" and account "user";
    // get and erase match on the attributes.
    const std::string label = s + " " + a;
    std::unique_ptr<SecretValue, ValueUnref> value(
        secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    GError* raw = nullptr;
    // An item that already has these attributes is replaced, so repeated writes leave no
    // duplicates.
    const gboolean stored = secret_password_store_binary_sync(credential_schema(), SECRET_COLLECTION_DEFAULT,
                                                              label.c_str(), value.get(), nullptr, &raw, "service",
                                                              s.c_str(), "account", a.c_str(), nullptr);
    ErrorPtr error(raw);
    if (!stored || error) return Err(system_error(error.get()));
    return {};
  }

  Result<void, SecretError> erase(std::string_view service, std::string_view account) override {
    const std::string s(service);
    const std::string a(account);
    GError* raw = nullptr;
    const gboolean removed = secret_password_clear_sync(credential_schema(), nullptr, &raw, "service", s.c_str(),
                                                        "account", a.c_str(), nullptr);
    ErrorPtr error(raw);
    if (error) return Err(system_error(error.get()));
    // FALSE without an error means nothing matched, so erasing an absent record answers kNotFound
    // instead of success.
    if (!removed) return Err(SecretError{SecretError::Kind::kNotFound, ""});
    return {};
  }

 private:
  std::atomic<bool> warned_{false};
};

}  // namespace

// Each call makes a separate backend with its own warning flag, so sharing one object keeps the
// notice to a single print.
std::shared_ptr<SecretBackend> secret_service() { return std::make_shared<SecretServiceBackend>(); }

}  // namespace kestro::platform
