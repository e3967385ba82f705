/*
 * Drives the fake backend from both sides: a test scripts an outcome through the C++ controls,
 * calls the C function the outcome is meant for, then reads the result and the calls the fake
 * recorded. The script and the records are shared by the whole process, so the fixture resets them
 * around the tests. An outcome given to a script function serves a single call, after which the
 * default success returns; several tests rely on this by calling twice. Strings handed out by the
 * C functions belong to the caller, and audio errors go back through a release function of their
 * own.
 */
#include "native/fake/fake_native.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "native/kestro_native.h"
#include "tests/support/temp_folder.h"

// Defined in a C source file, so it needs C linkage here to be found by the linker.
extern "C" int kestro_c11_header_check(void);

namespace kestro::native_fake {
namespace {

using test_support::TempFolder;

// Copies the text before releasing it, so the result outlives the native string. Null becomes
// nullopt and stays distinct from an empty string: for a capture or a warm-up it means success,
// for a recognition it means no result.
std::optional<std::string> take(char* text) {
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  kestro_free_string(text);
  return copy;
}

// Resetting before as well as after keeps exact counts, such as one cancel or three captures,
// independent of what ran earlier in the process.
class FakeNative : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override { reset(); }
};

TEST_F(FakeNative, TheHeaderCompilesAsC11AndEveryFunctionLinks) { EXPECT_EQ(kestro_c11_header_check(), 23); }

TEST_F(FakeNative, CapturesFollowTheScriptAndCancelEndsAWaitingOne) {
  TempFolder folder;
  const std::string png = (folder.path() / "shot.png").string();
  script_capture({"", std::string("SCREEN_PERMISSION_DENIED"), false});
  EXPECT_EQ(take(kestro_capture_screen_excluding_self(png.c_str(), true)), "SCREEN_PERMISSION_DENIED");
  EXPECT_FALSE(std::filesystem::exists(png));
  // Nothing scripted: a small PNG is written.
  EXPECT_EQ(take(kestro_capture_selection_excluding_self(png.c_str())), std::nullopt);
  EXPECT_EQ(test_support::read_text(png), kFakePng);

  // The last field makes the capture wait until it is cancelled, hence the thread below.
  script_capture({"", std::nullopt, true});
  std::optional<std::string> waited;
  std::thread capture([&] { waited = take(kestro_capture_selection_excluding_self(png.c_str())); });
  // The cancel must come after the capture has begun to wait, or there would be nothing for it to
  // end.
  ASSERT_TRUE(wait_for_blocked_capture(60'000));
  kestro_cancel_interactive_capture();
  // The join also makes it valid to read the outcome, which the other thread writes.
  capture.join();
  EXPECT_EQ(waited, "Screen capture was cancelled");

  const auto calls = capture_calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].interactive);
  EXPECT_FALSE(calls[0].selection);
  EXPECT_TRUE(calls[1].selection && calls[2].selection);
  EXPECT_EQ(cancel_calls(), 1);
}

TEST_F(FakeNative, RecognitionAndWarmUpFollowTheScript) {
  script_recognition({std::nullopt, std::string("Text recognition timed out after 30 s")});
  // A bogus start value: the call has to store its own error here, or the release below would be
  // given address 1.
  char* error = reinterpret_cast<char*>(1);
  EXPECT_EQ(take(kestro_recognize_text_layout_with_level("/tmp/a.png", true, &error, 30.0)), std::nullopt);
  EXPECT_EQ(take(error), "Text recognition timed out after 30 s");
  EXPECT_EQ(take(kestro_recognize_text_layout_with_level("/tmp/b.png", false, &error, 5.0)), "[]");
  // The pointer still held the released error before the second call, so null shows that a success
  // clears it.
  EXPECT_EQ(error, nullptr);
  const auto calls = recognition_calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].image_path, "/tmp/a.png");
  EXPECT_TRUE(calls[0].fast);
  EXPECT_EQ(calls[1].timeout_seconds, 5.0);

  script_warm_up(std::string("no recognizer"));
  EXPECT_EQ(take(kestro_warm_up_text_recognition()), "no recognizer");
  EXPECT_EQ(take(kestro_warm_up_text_recognition_with_level(3)), std::nullopt);
  // The call without a level is recorded as 0, and level 3 is recorded as 1 rather than as passed.
  EXPECT_EQ(warm_up_levels(), (std::vector<int>{0, 1}));
}

TEST_F(FakeNative, PdfTextIsWhatWasSetAndBlankTextIsNone) {
  set_pdf_text("/docs/a.pdf", std::string("Page one"));
  set_pdf_text("/docs/blank.pdf", std::string(" \n\n "));
  EXPECT_EQ(take(kestro_extract_pdf_text("/docs/a.pdf")), "Page one");
  EXPECT_TRUE(kestro_pdf_has_text("/docs/a.pdf"));
  EXPECT_FALSE(kestro_pdf_has_text("/docs/blank.pdf"));
  EXPECT_FALSE(kestro_pdf_has_text("/docs/other.pdf"));
  EXPECT_EQ(take(kestro_extract_pdf_text(nullptr)), std::nullopt);
}

// Travels through the C interface as the context pointer, so both callbacks append to one list and
// their relative order can be checked.
struct Heard {
  std::vector<std::string> events;
  double retry_after = 0.25;
};

// Flattens one cycle into a line of text. It reads the first sample of the first buffer, so a
// cycle needs at least one buffer with one sample.
void on_audio(float** buffers, uint32_t* channels, uint32_t count, uint32_t frames, uint64_t host_time_ns, int32_t source,
              uint64_t generation, void* context, double rate) {
  auto* heard = static_cast<Heard*>(context);
  heard->events.push_back("audio " + std::to_string(count) + "x" + std::to_string(frames) + " ch" +
                          std::to_string(channels[0]) + " first " + std::to_string(buffers[0][0]) + " at " +
                          std::to_string(host_time_ns) + " src " + std::to_string(source) + " gen " +
                          std::to_string(generation) + " " + std::to_string(static_cast<int>(rate)));
}

// A null message is written as "-". The returned number comes back to the test as the result of
// interrupt().
double on_state(const char* message, bool interrupted, bool long_window, void* context) {
  auto* heard = static_cast<Heard*>(context);
  heard->events.push_back(std::string("state ") + (message ? message : "-") + (interrupted ? " interrupted" : " ok") +
                          (long_window ? " long" : ""));
  return heard->retry_after;
}

TEST_F(FakeNative, TheAudioPumpDeliversCyclesAndInterruptionsToTheCallbacks) {
  Heard heard;
  double rate = 0;
  char* error = nullptr;
  // A missing pointer argument: nothing happens, nothing is written.
  EXPECT_EQ(kestro_system_audio_start(&on_audio, nullptr, &heard, &rate, &error), nullptr);
  EXPECT_EQ(audio_starts(), 0);

  script_audio_start_failure("Could not start audio capture");
  EXPECT_EQ(kestro_system_audio_start(&on_audio, &on_state, &heard, &rate, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error, "Could not start audio capture");
  kestro_system_audio_free_error(error);

  set_audio_sample_rate(44'100);
  void* handle = kestro_system_audio_start(&on_audio, &on_state, &heard, &rate, &error);
  ASSERT_NE(handle, nullptr);
  // The failed start left a released pointer here; a successful start must overwrite it with null.
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(rate, 44'100);

  // Two buffers of 2 and 1 channels: 3 frames is what both hold.
  EXPECT_TRUE(pump_audio({{0.5f, 0, 0, 0, 0, 0, 0, 0}, {0.25f, 0, 0}}, {2, 1}, 1000));
  EXPECT_EQ(interrupt(nullptr, true, true), 0.25);
  reopen_audio();
  EXPECT_TRUE(pump_audio({{1.0f}}, {1}, 2000));
  heard.retry_after = -1;
  EXPECT_EQ(interrupt("Device gone", true, false), -1);

  // After the stop, neither a cycle nor an interruption reaches the callbacks, so the event list
  // below ends with "Device gone".
  kestro_system_audio_stop(handle);
  EXPECT_FALSE(audio_running());
  EXPECT_FALSE(pump_audio({{1.0f}}, {1}, 3000));
  EXPECT_EQ(interrupt(nullptr, false, false), std::nullopt);
  // Stopping a null handle is accepted and not counted.
  kestro_system_audio_stop(nullptr);
  EXPECT_EQ(audio_stops(), 1);
  // The first cycle holds 8 / 2 = 4 frames in one buffer and 3 / 1 = 3 in the other, so 3 are
  // delivered. Reopening moves the generation from 1 to 2.
  EXPECT_EQ(heard.events, (std::vector<std::string>{"audio 2x3 ch2 first 0.500000 at 1000 src 0 gen 1 44100",
                                                    "state - interrupted long",
                                                    "audio 1x1 ch1 first 1.000000 at 2000 src 0 gen 2 44100",
                                                    "state Device gone interrupted"}));
}

TEST_F(FakeNative, PermissionsIdentityPriorityAndTaskbarAreScripted) {
  EXPECT_TRUE(kestro_screen_permission());
  set_screen_permission(false);
  set_screen_permission_request(-1);
  EXPECT_FALSE(kestro_screen_permission());
  EXPECT_EQ(kestro_request_screen_permission_status(), -1);

  char* error = nullptr;
  script_audio_permission(std::string("Could not request system audio access"));
  EXPECT_FALSE(kestro_request_system_audio_permission(&error));
  ASSERT_NE(error, nullptr);
  kestro_system_audio_free_error(error);
  EXPECT_TRUE(kestro_request_system_audio_permission(&error));
  EXPECT_EQ(error, nullptr);

  ASSERT_NE(kestro_application_identifier(), nullptr);
  set_application_identifier(std::nullopt);
  EXPECT_EQ(kestro_application_identifier(), nullptr);

  set_priority_result(1);
  EXPECT_EQ(kestro_lower_current_thread_priority(), 1);
  EXPECT_EQ(priority_calls(), 1);
  set_host_time_ns(123);
  EXPECT_EQ(kestro_audio_host_time_ns(), 123u);

  kestro_set_hidden_from_taskbar(true);
  kestro_set_hidden_from_taskbar(false);
  EXPECT_EQ(hidden_from_taskbar_requests(), (std::vector<bool>{true, false}));
  const unsigned char light[] = {1, 2}, dark[] = {3};
  set_icons_decode(false);
  EXPECT_FALSE(kestro_set_taskbar_icon(light, 2, dark, 1));
  // Icons that do not decode are refused without being kept.
  EXPECT_EQ(kept_light_icon(), std::nullopt);
  set_icons_decode(true);
  EXPECT_TRUE(kestro_set_taskbar_icon(light, 2, dark, 1));
  EXPECT_TRUE(kestro_set_taskbar_icon(dark, 1, dark, 1));
  // The light icon of the first accepted call is kept; the later call with {3} does not replace
  // it.
  EXPECT_EQ(kept_light_icon(), std::string("\x01\x02", 2));
  EXPECT_EQ(icon_restores(), 2);
}

}  // namespace
}  // namespace kestro::native_fake
