// Secret storage for the platform tests: an in-memory store, and a wrapper that injects faults
// into any store (the in-memory one or the real Secret Service) one operation at a time.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "src/account/credentials.h"

namespace kestro::platform::testing {

class MemorySecrets final : public SecretBackend {
 public:
  Result<void, SecretError> open(std::string_view, std::string_view) override { return {}; }
  Result<std::string, SecretError> get(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return Err(SecretError{SecretError::Kind::kNotFound, ""});
    return it->second;
  }
  Result<void, SecretError> set(std::string_view service, std::string_view account, std::string_view secret) override {
    std::lock_guard lock(mutex_);
    items_[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
  }
  Result<void, SecretError> erase(std::string_view service, std::string_view account) override {
    std::lock_guard lock(mutex_);
    if (items_.erase({std::string(service), std::string(account)}) == 0) {
      return Err(SecretError{SecretError::Kind::kNotFound, ""});
    }
    return {};
  }
  std::optional<std::string> item(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mutex_);
    auto it = items_.find({std::string(service), std::string(account)});
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> items_;
};

// Passes every call to `inner` except those it is told to break. Record names select the calls.
class FaultySecrets final : public SecretBackend {
 public:
  explicit FaultySecrets(std::shared_ptr<SecretBackend> inner) : inner_(std::move(inner)) {}

  std::set<std::string> unavailable;     // open fails: no storage
  std::set<std::string> failing_reads;   // get fails with a system error
  std::set<std::string> failing_writes;  // set fails
  std::set<std::string> failing_erases;  // erase fails with a system error (detail kSystemText)
  std::set<std::string> altered_writes;  // set stores the secret with one more byte
  std::set<std::string> lost_writes;     // set reports success but stores nothing
  std::set<std::string> throwing_reads;  // get throws, as a crashed holder would
  static constexpr const char* kSystemText = "the secret storage said no";
  // Every call made, broken or not.
  std::atomic<std::size_t> calls{0};

  Result<void, SecretError> open(std::string_view service, std::string_view account) override {
    ++calls;
    if (unavailable.contains(std::string(account))) return Err(SecretError{SecretError::Kind::kUnavailable, ""});
    return inner_->open(service, account);
  }
  Result<std::string, SecretError> get(std::string_view service, std::string_view account) override {
    ++calls;
    if (throwing_reads.contains(std::string(account))) throw std::runtime_error("secret storage crashed");
    if (failing_reads.contains(std::string(account))) return Err(SecretError{SecretError::Kind::kSystem, kSystemText});
    return inner_->get(service, account);
  }
  Result<void, SecretError> set(std::string_view service, std::string_view account, std::string_view secret) override {
    ++calls;
    const std::string name(account);
    if (failing_writes.contains(name)) return Err(SecretError{SecretError::Kind::kSystem, kSystemText});
    if (lost_writes.contains(name)) return {};
    if (altered_writes.contains(name)) return inner_->set(service, account, std::string(secret) + "!");
    return inner_->set(service, account, secret);
  }
  Result<void, SecretError> erase(std::string_view service, std::string_view account) override {
    ++calls;
    if (failing_erases.contains(std::string(account))) return Err(SecretError{SecretError::Kind::kSystem, kSystemText});
    return inner_->erase(service, account);
  }

 private:
  std::shared_ptr<SecretBackend> inner_;
};

}  // namespace kestro::platform::testing
