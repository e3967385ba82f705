/*
 * Checks a sign-out record made of two parts: a pending flag in memory and, once a path is given,
 * a text file. Setting it raises the flag and writes a fresh UUID; clearing it lowers the flag and
 * deletes the file, returning the text only when the file is still there. The two parts can
 * disagree: a failed write leaves the flag raised, and a failed delete still lowers it. Reading
 * tells an absent file (no value) from one that cannot be read (an empty string).
 */
#include "src/account/signed_out.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/codec/uuid.h"
#include "src/account/errors.h"
#include "tests/support/temp_folder.h"

namespace kestro::platform {
namespace {

using test_support::read_text;
using test_support::TempFolder;
using test_support::write_text;

TEST(SignedOut, WithoutAPathNothingIsWritten) {
  SignedOut marker;
  EXPECT_TRUE(marker.set().ok());
  EXPECT_TRUE(marker.pending());
  EXPECT_FALSE(marker.marker().has_value());
  EXPECT_FALSE(marker.clear().has_value());
  EXPECT_FALSE(marker.pending());
}

TEST(SignedOut, SetWritesAFreshUuidAndClearRemovesIt) {
  TempFolder folder;
  // The `data` folder does not exist yet, so `set()` has to create it before it can write the
  // marker.
  const auto path = folder.path() / "data" / "signed-out";
  SignedOut marker;
  marker.set_path(path);
  marker.set_path(folder.path() / "other");
  EXPECT_EQ(marker.path(), path) << "the first path stays";

  ASSERT_TRUE(marker.set().ok());
  EXPECT_TRUE(marker.pending());
  const std::string first = read_text(path);
  // A UUID's text is 32 hex digits and 4 hyphens, so 36 bytes leave no room for a newline.
  ASSERT_EQ(first.size(), 36u) << "no line end";
  auto id = codec::Uuid::parse(first);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->version(), 4);
  EXPECT_EQ(id->to_string(), first);
  EXPECT_EQ(marker.marker().value_or("<none>"), first);
  ASSERT_TRUE(marker.set().ok());
  EXPECT_NE(read_text(path), first) << "each sign-out attempt has its own text";

  EXPECT_FALSE(marker.clear().has_value());
  EXPECT_FALSE(marker.pending());
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(marker.clear().has_value()) << "nothing left to clear";
}

TEST(SignedOut, AnUnwritableFolderFailsAndTheSignOutStaysPending) {
  // A file where the marker's folder should be: unwritable even for root, which folder
  // permissions would not stop.
  TempFolder folder;
  write_text(folder.path() / "data", "a file where the folder should be");
  SignedOut marker;
  marker.set_path(folder.path() / "data" / "signed-out");
  auto set = marker.set();
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.error(), kStorageUnavailable);
  EXPECT_TRUE(marker.pending());
  EXPECT_EQ(marker.marker().value_or("<none>"), "") << "a path that cannot be read counts as a marker";
}

TEST(SignedOut, MarkerTextIsTrimmedAndAnUnreadableMarkerCountsAsPresent) {
  struct Case {
    const char* what;
    const char* content;
    const char* expected;
  };
  // The byte 0xff can never occur in UTF-8, so it comes back as the replacement character U+FFFD,
  // whose encoding is the three bytes ef bf bd.
  const Case cases[] = {
      {"line end", "0b6c41a6-7a7d-4f39-9d11-2a0f5bb1c0de\n", "0b6c41a6-7a7d-4f39-9d11-2a0f5bb1c0de"},
      {"spaces around", " \t0b6c41a6-7a7d-4f39-9d11-2a0f5bb1c0de \r\n", "0b6c41a6-7a7d-4f39-9d11-2a0f5bb1c0de"},
      {"empty", "", ""},
      {"invalid bytes", "ab\xff", "ab\xef\xbf\xbd"},
  };
  for (const Case& c : cases) {
    TempFolder folder;
    SignedOut marker;
    marker.set_path(folder.path() / "signed-out");
    write_text(folder.path() / "signed-out", c.content);
    EXPECT_EQ(marker.marker().value_or("<none>"), c.expected) << c.what;
  }

  TempFolder folder;
  SignedOut marker;
  marker.set_path(folder.path() / "signed-out");
  EXPECT_FALSE(marker.marker().has_value()) << "no file";
  std::filesystem::create_directory(folder.path() / "signed-out");
  EXPECT_EQ(marker.marker().value_or("<none>"), "") << "there, but not readable as a file";
}

TEST(SignedOut, AMarkerThatCannotBeDeletedIsReturnedAndPendingStillClears) {
  TempFolder folder;
  const auto path = folder.path() / "signed-out";
  SignedOut marker;
  marker.set_path(path);
  // A folder with something in it stands in for a marker the system will not delete.
  std::filesystem::create_directory(path);
  // The folder must not be empty, since an empty one could be removed by an ordinary delete.
  write_text(path / "inside", "x");
  // `set()` is no use here: it would have to write a file where the folder stands.
  marker.mark_pending();
  ::testing::internal::CaptureStderr();
  auto left = marker.clear();
  const std::string log = ::testing::internal::GetCapturedStderr();
  // A value means the marker is still there; it is empty because a folder has no text to read.
  EXPECT_EQ(left.value_or("<none>"), "");
  EXPECT_FALSE(marker.pending());
  EXPECT_NE(log.find(kCouldNotRemoveSignOutMarker), std::string::npos) << log;
}

}  // namespace
}  // namespace kestro::platform
