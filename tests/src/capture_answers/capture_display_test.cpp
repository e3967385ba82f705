// The selection tool on a real X server (run under tests/framework/run-with-display): a capture
// job that takes the whole screen with it, and an open interactive selection ended by cancelling.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "src/capture_answers/linux_capture.h"
#include "src/capture_answers/ocr_warmup.h"
#include "src/capture_answers/screen_capture.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace kestro::capture_answers {
namespace {

using namespace std::chrono_literals;

std::uint32_t big_endian(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

TEST(CaptureDisplay, TheToolCapturesTheScreenForTheJobWhichDeletesItsFile) {
  test_support::TempFolder folder;
  CaptureRequest request;
  request.mode = CaptureMode::selection;
  request.content_protection = false;
  request.keep_image = true;
  request.folder = folder.path() / "captures";
  request.tool.argv = {"/usr/bin/maim", "-u"};  // the whole screen: nobody is there to drag a region
  WarmupWorker warmup;
  TextRecognition recognition;
  InteractiveCaptures captures;

  auto captured = capture_content(request, captures, warmup, recognition);
  ASSERT_TRUE(captured.ok()) << captured.error();
  const std::string& png = captured->image;
  ASSERT_GT(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
  // The screen of the display wrapper.
  EXPECT_EQ(big_endian(png, 16), 1280u);
  EXPECT_EQ(big_endian(png, 20), 1024u);
  EXPECT_EQ(captured->mode, CaptureMode::selection);
  EXPECT_TRUE(std::filesystem::is_empty(request.folder));
}

TEST(CaptureDisplay, AnOpenSelectionEndsAsCancelledWhenANewRequestCancelsIt) {
  test_support::TempFolder folder;
  std::optional<Status> outcome;
  InteractiveCaptures captures;
  std::thread selecting([&] { outcome = captures.run_selection_tool({}, folder.path() / "selection.png"); });
  // True once the tool is running: it is killed then.
  EXPECT_TRUE(test_support::eventually([&] { return captures.cancel(); }));
  selecting.join();
  ASSERT_TRUE(outcome.has_value());
  ASSERT_FALSE(outcome->ok());
  EXPECT_EQ(outcome->error(), "Screen capture was cancelled");
  EXPECT_FALSE(captures.cancel());
}

}  // namespace
}  // namespace kestro::capture_answers
