// The application's fixed names that more than one area uses: the labels of its windows and the
// names of files and folders in the application data directory. A name only one area uses is a
// constant of that area (settings.json of settings, sessions.json of storage, ...). The texts are
// on the wire and on disk: they never change.
#pragma once

#include <cstdint>
#include <string_view>

namespace kestro::names {

// ---- window labels

// The workspace window.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kSettingsWindow = "settings";
inline constexpr std::string_view kAboutWindow = "about";

// ---- the application data directory

// The diagnostics' installation id: made by telemetry, sent by the account platform.
inline constexpr std::string_view kInstallationIdFile = "diagnostics-installation-id";
// The performance log of screen-capture answers: written by autopilot, read by the sessions store.
inline constexpr std::string_view kPerformanceLogFile = "ai-performance.jsonl";
// The writer starts the log afresh once it holds this many bytes; a reader takes at most twice as
// many.
inline constexpr std::uint64_t kPerformanceLogLimit = 2 * 1024 * 1024;
// An account's local transcripts (transcripts/<uuid>) and its pending cloud-action markers
// (cloud-actions/<uuid>); account deletion removes both.
inline constexpr std::string_view kTranscriptsFolder = "transcripts";
inline constexpr std::string_view kCloudActionsFolder = "cloud-actions";

}  // namespace kestro::names
