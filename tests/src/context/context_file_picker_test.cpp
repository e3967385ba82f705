#include "src/context/context_file_picker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "framework/ipc/ipc.h"
#include "tests/src/context/command_harness.h"
#include "tests/support/forked_child.h"

namespace kestro::context {
namespace {

namespace fs = std::filesystem;
using test_support::write_text;

// The open panel: answers each pick with the next scripted answer; an empty script drops the
// callback unanswered, as a panel that never comes back.
class ScriptedPicker : public ContextHost {
 public:
  void pick_files(std::optional<std::string> window, std::vector<std::string> extensions,
                  std::function<void(Result<std::vector<fs::path>>)> done) override {
    std::lock_guard lock(mutex_);
    windows.push_back(window.value_or(""));
    filters.push_back(std::move(extensions));
    if (answers.empty()) return;
    Result<std::vector<fs::path>> answer = std::move(answers.front());
    answers.pop_front();
    done(std::move(answer));
  }

  std::mutex mutex_;
  std::deque<Result<std::vector<fs::path>>> answers;
  std::vector<std::string> windows;
  std::vector<std::vector<std::string>> filters;
};

class FilePicker : public testing::CommandHarness {
 protected:
  FilePicker() {
    host_ = picker_;
    fs::create_directories(files());
  }
  fs::path files() const { return folder_.path() / "files"; }
  Result<std::vector<PickedFile>> pick(std::vector<fs::path> chosen) {
    picker_->answers.push_back(std::move(chosen));
    return run(context_files_pick(context(), {"pdf", "txt"}, app::CallingWindow{"main"}));
  }
  Result<FileBytes> read(std::string id) { return run(context_file_read(context(), std::move(id))); }

  std::shared_ptr<ScriptedPicker> picker_ = std::make_shared<ScriptedPicker>();
};

TEST_F(FilePicker, PickedFilesReadOnceByTheirIds) {
  write_text(files() / "a.txt", "alpha");
  write_text(files() / "empty.txt", "");
  const auto picked = pick({files() / "a.txt", files() / "empty.txt"});
  ASSERT_TRUE(picked.ok()) << picked.error();
  ASSERT_EQ(picked->size(), 2u);
  const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  for (const PickedFile& file : *picked) EXPECT_TRUE(std::regex_match(file.id, v4)) << file.id;
  EXPECT_EQ((*picked)[0].name, "a.txt");
  EXPECT_EQ((*picked)[0].size, 5u);
  EXPECT_EQ((*picked)[1].size, 0u);
  EXPECT_EQ(picker_->windows, std::vector<std::string>{"main"});
  EXPECT_EQ(picker_->filters[0], (std::vector<std::string>{"pdf", "txt"}));

  EXPECT_EQ(read((*picked)[0].id)->bytes, "alpha");
  EXPECT_EQ(read((*picked)[0].id).error(), "The picked file is no longer available");
  EXPECT_EQ(read((*picked)[1].id)->bytes, "");
  EXPECT_EQ(read("never-issued").error(), "The picked file is no longer available");
}

TEST_F(FilePicker, FilesDroppedByAnotherProgramBecomeTheLatestPick) {
  write_text(files() / "a.txt", "alpha");
  write_text(files() / "b.md", "bravo");
  const auto picked = pick({files() / "a.txt"});
  ASSERT_TRUE(picked.ok()) << picked.error();
  std::vector<FilesDropped> announced;
  const auto drop = [&](std::vector<fs::path> paths) {
    FilesDropped dropped;
    dropped.refused = 1;
    dropped.x = 12.5;
    dropped.y = 40;
    EXPECT_TRUE(take_dropped_files(context(), std::move(paths), dropped,
                                   [&](const FilesDropped& told) { announced.push_back(told); }));
    // The announcement comes from the drop's job: the queue is drained once a later job has run.
    (void)context().state->sequence().run_sync([] {});
  };

  // A file gone since the drop was looked at counts as refused.
  drop({files() / "b.md", files() / "gone.txt"});
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_EQ(announced[0].refused, 2u);
  EXPECT_EQ(announced[0].x, 12.5);
  EXPECT_EQ(announced[0].y, 40);
  ASSERT_EQ(announced[0].files.size(), 1u);
  EXPECT_EQ(announced[0].files[0].name, "b.md");
  EXPECT_EQ(announced[0].files[0].size, 5u);
  EXPECT_EQ(read((*picked)[0].id).error(), "The picked file is no longer available");

  // A drop with nothing to take is told too, and leaves the pick as it was.
  drop({files() / "gone.txt"});
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_TRUE(announced[1].files.empty());
  EXPECT_EQ(read(announced[0].files[0].id)->bytes, "bravo");
}

TEST_F(FilePicker, ANewPickOrACancelReplacesTheOldIds) {
  write_text(files() / "a.txt", "alpha");
  const auto first = pick({files() / "a.txt"});
  const auto second = pick({files() / "a.txt"});
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE((*first)[0].id, (*second)[0].id);
  EXPECT_EQ(read((*first)[0].id).error(), "The picked file is no longer available");

  const auto cancelled = pick({});
  ASSERT_TRUE(cancelled.ok());
  EXPECT_TRUE(cancelled->empty());
  EXPECT_EQ(read((*second)[0].id).error(), "The picked file is no longer available");
}

TEST_F(FilePicker, FailuresOfThePanelAndOfTheFiles) {
  // The panel never answers.
  EXPECT_EQ(run(context_files_pick(context(), {"pdf"}, app::CallingWindow{"main"})).error(),
            "The file picker closed unexpectedly");
  picker_->answers.push_back(Err(std::string("not a local file")));
  EXPECT_EQ(run(context_files_pick(context(), {"pdf"}, app::CallingWindow{"main"})).error(), "not a local file");
  EXPECT_EQ(pick({"/"}).error(), "/ has no file name");
  EXPECT_EQ(pick({files() / "missing.txt"}).error(), "No such file or directory (os error 2)");

  // Deleted after the pick: the system's error, and the id is gone.
  write_text(files() / "gone.txt", "x");
  const auto picked = pick({files() / "gone.txt"});
  ASSERT_TRUE(picked.ok());
  fs::remove(files() / "gone.txt");
  EXPECT_EQ(read((*picked)[0].id).error(), "No such file or directory (os error 2)");
  EXPECT_EQ(read((*picked)[0].id).error(), "The picked file is no longer available");
}

TEST_F(FilePicker, NamesThatAreNotUtf8AreShownReplacedAndReadByTheirPath) {
  const fs::path odd = files() / "r\xE9sum\xE9.txt";
  write_text(odd, "latin");
  const auto picked = pick({odd});
  ASSERT_TRUE(picked.ok()) << picked.error();
  EXPECT_EQ((*picked)[0].name, "r\xEF\xBF\xBDsum\xEF\xBF\xBD.txt");
  EXPECT_EQ(read((*picked)[0].id)->bytes, "latin");
}

TEST_F(FilePicker, ANamedPipeIsRefusedWithoutWaitingForAWriter) {
  const fs::path fifo = files() / "pipe.txt";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto picked = pick({fifo});
  ASSERT_TRUE(picked.ok()) << picked.error();
  EXPECT_EQ(read((*picked)[0].id).error(), "The picked file is not a regular file");
  EXPECT_EQ(read_regular_file(files()).error(), "The picked file is not a regular file");
}

// Intake takes at most 5 MB, so a larger file is refused before a byte of it is read. The files
// are sparse (nothing is written), and the read of the largest runs in a child with capped memory:
// read whole, it would fail there instead of taking gigabytes of the machine's.
TEST_F(FilePicker, AFileOverTheIntakeLimitIsRefusedUnread) {
  auto sized = [&](const char* name, std::uintmax_t size) {
    const fs::path path = files() / name;
    write_text(path, "");
    fs::resize_file(path, size);
    return path;
  };
  auto outcome = [](const Result<std::string>& read) {
    return read.ok() ? "read " + std::to_string(read->size()) + " bytes" : read.error();
  };
  const fs::path huge = sized("huge.pdf", std::uintmax_t{3} << 30);
  EXPECT_EQ(test_support::run_in_child([&] { return outcome(read_regular_file(huge)); }),
            "Choose a file no larger than 5 MB");

  // Exactly the limit is read; one byte more is refused, through the command as well.
  EXPECT_EQ(outcome(read_regular_file(sized("limit.txt", 5'242'880))), "read 5242880 bytes");
  const auto picked = pick({sized("over.txt", 5'242'881)});
  ASSERT_TRUE(picked.ok()) << picked.error();
  const auto over = read((*picked)[0].id);
  EXPECT_EQ(over.ok() ? "read" : over.error(), "Choose a file no larger than 5 MB");
}

TEST(FileBytesReply, IsSentRawNotAsJson) {
  const std::string bytes("\x00\x7B\xFF", 3);
  const json::Value value = json::to_value(FileBytes{bytes});
  const framework::HttpResponse response = framework::ipc_success(value);
  EXPECT_EQ(response.content_type, "application/octet-stream");
  EXPECT_EQ(response.body, bytes);
  EXPECT_EQ(framework::ipc_success(json::Value("text")).body, "\"text\"");
}

}  // namespace
}  // namespace kestro::context
