/*
 * Checks the error strings of a non-interactive screen capture that fails before any picture is
 * taken, for a bad path and for a display that cannot be opened.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "native/kestro_native.h"

namespace {

// Copies the text before freeing it; null becomes nullopt, so a call without an error fails the
// comparisons below.
std::optional<std::string> take(char* text) {
  if (text == nullptr) return std::nullopt;
  std::string copy(text);
  kestro_free_string(text);
  return copy;
}

TEST(ScreenCapture, RefusesAPathThatIsNoUtf8StringBeforeLookingAtTheScreen) {
  EXPECT_EQ(take(kestro_capture_screen_excluding_self(nullptr, false)), "The captured screen path is invalid");
  // The byte 0xFF never occurs in UTF-8.
  EXPECT_EQ(take(kestro_capture_screen_excluding_self("/tmp/\xff.png", false)), "The captured screen path is invalid");
}

TEST(ScreenCapture, WithoutADisplayThePermissionIsDenied) {
  const char* old = getenv("DISPLAY");
  // Copied because setenv may invalidate the pointer getenv gave.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  setenv("DISPLAY", ":199", 1);
  EXPECT_EQ(take(kestro_capture_screen_excluding_self("/tmp/never-written.png", false)), "SCREEN_PERMISSION_DENIED");
  if (saved) {
    setenv("DISPLAY", saved->c_str(), 1);
  } else {
    unsetenv("DISPLAY");
  }
}

}  // namespace
