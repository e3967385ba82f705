// Fakes for the sign-out tests and for the child process of the crash test: windows that record
// the events they are sent, and secret storage kept in files, which outlives a killed process.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/core/result.h"
#include "base/json/json.h"
#include "src/account/credentials.h"
#include "src/platform/account_commands.h"

namespace kestro::platform::testing {

// The windows as sign-out sees them: the events it sends, or a refusal to take them.
class EventWindows {
 public:
  Status emit(std::string_view event, const json::Value& payload) {
    std::lock_guard lock(mutex_);
    if (refuse) return Err(std::string("the windows are gone"));
    events_.emplace_back(std::string(event), payload);
    return {};
  }
  std::vector<std::pair<std::string, json::Value>> sent() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::atomic<bool> refuse = false;

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, json::Value>> events_;
};

// The context's way of sending events, into `windows`.
inline std::function<Status(std::string_view, const json::Value&)> emitter(std::shared_ptr<EventWindows> windows) {
  return [windows](std::string_view event, const json::Value& payload) { return windows->emit(event, payload); };
}

// The context of the account commands over `cell` and `data`, sending its events into `windows`.
inline PlatformContext context_for(std::shared_ptr<PlatformStoreCell> cell, std::filesystem::path data,
                                   std::shared_ptr<EventWindows> windows,
                                   std::shared_ptr<AccountWorkHost> work = nullptr) {
  PlatformContext context;
  context.store = std::move(cell);
  context.data_directory = std::move(data);
  context.emit = emitter(std::move(windows));
  context.account_work = std::move(work);
  return context;
}

// One file per item in a folder: what a process wrote is there for the next one, as the
// system's secret storage would be.
class FileSecrets final : public SecretBackend {
 public:
  explicit FileSecrets(std::filesystem::path folder) : folder_(std::move(folder)) {
    std::filesystem::create_directories(folder_);
  }
  Result<void, SecretError> open(std::string_view, std::string_view) override { return {}; }
  Result<std::string, SecretError> get(std::string_view service, std::string_view account) override {
    std::ifstream in(item(service, account), std::ios::binary);
    if (!in) return Err(SecretError{SecretError::Kind::kNotFound, ""});
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  Result<void, SecretError> set(std::string_view service, std::string_view account, std::string_view secret) override {
    std::ofstream out(item(service, account), std::ios::binary | std::ios::trunc);
    out << secret;
    out.flush();
    if (!out) return Err(SecretError{SecretError::Kind::kSystem, "write failed"});
    return {};
  }
  Result<void, SecretError> erase(std::string_view service, std::string_view account) override {
    std::error_code error;
    if (!std::filesystem::remove(item(service, account), error)) {
      return Err(SecretError{error ? SecretError::Kind::kSystem : SecretError::Kind::kNotFound, ""});
    }
    return {};
  }
  // Every item left, as "service#account".
  std::vector<std::string> items() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder_)) names.push_back(entry.path().filename());
    return names;
  }

 private:
  std::filesystem::path item(std::string_view service, std::string_view account) const {
    return folder_ / (std::string(service) + "#" + std::string(account));
  }
  std::filesystem::path folder_;
};

}  // namespace kestro::platform::testing
