// What every event carries besides its own content: the scope tags and the installation's user.
//
// A ReporterScope is anything that keeps tags and a user for the events it sends: the delivering
// client's scope (SentryClient) and the crash reporter's handle, which forwards each call to the
// reporter process. Setting both the same way is what makes crash reports and ordinary events
// carry the same tags and user.
#pragma once

#include <string>
#include <string_view>

namespace kestro::telemetry {

// The user of the scope; the installation id is its only field.
struct ReportUser {
  std::string id;

  bool operator==(const ReportUser&) const = default;
};

class ReporterScope {
 public:
  virtual ~ReporterScope() = default;
  // Later values of a key replace earlier ones. Any thread.
  virtual void set_tag(std::string_view key, std::string_view value) = 0;
  virtual void set_user(const ReportUser& user) = 0;
};

// The values that describe this build and system, shared by the scope tags and the front end's
// `telemetry_configuration`.
inline constexpr std::string_view kDistribution = "direct";
inline constexpr std::string_view kOs = "linux";
inline constexpr std::string_view kArch = "x86_64";

// Sets, in this order, `distribution`, `app.os` and `app.arch`.
void apply_scope_tags(ReporterScope& scope);

}  // namespace kestro::telemetry
