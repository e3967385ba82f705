// The text of a PDF read by a worker process: the runner's neighbour kestro_pdf_worker, which
// starts as the application does in that role, or a script standing in for a worker that ends
// early. In time, the worker's text is the text read in this process; a worker that ends before
// its text is whole leaves what it handed over, with the truncation note; the deadline ends it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <span>
#include <vector>
#include <filesystem>
#include <optional>
#include <string>

#include "src/capture_answers/pdf_text.h"
#include "src/capture_answers/pdf_text_worker.h"
#include "src/capture_answers/pdf_worker_process.h"
#include "src/documents/material_cache.h"
#include "tests/support/forked_child.h"
#include "tests/support/pdf_fixtures.h"
#include "tests/support/temp_folder.h"

namespace kestro::capture_answers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kNote = "\n\n[PDF text truncated at extraction limit]";

fs::path worker_executable() { return fs::read_symlink("/proc/self/exe").parent_path() / "kestro_pdf_worker"; }

// A script in `folder` that stands in for a worker (started with the switch and the path).
fs::path stand_in(const test_support::TempFolder& folder, const std::string& name, const std::string& body) {
  const fs::path path = folder.path() / name;
  test_support::write_text(path, "#!/bin/sh\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

TEST(PdfTextWorker, ReadsTheTextThisProcessReads) {
  ASSERT_TRUE(fs::exists(worker_executable())) << worker_executable();
  test_support::TempFolder folder;
  const fs::path text_pdf = folder.path() / "text.pdf";
  const fs::path image_pdf = folder.path() / "image.pdf";
  // Two pages with text, one of them with two-byte characters.
  ASSERT_TRUE(test_support::pdf_from_postscript(
      text_pdf, "72 720 moveto (Quarterly results) show showpage 72 720 moveto (Caf\351 cr\350me) show showpage\n"));
  ASSERT_TRUE(test_support::image_only_pdf(image_pdf, 2));
  const PdfTextWorker worker{worker_executable(), test_support::kChildPatience};

  const std::optional<std::string> text = pdf::extract_text(text_pdf);
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("Caf\xC3\xA9"), std::string::npos) << *text;
  EXPECT_EQ(pdf_text_in_worker(text_pdf, worker), text);
  for (const fs::path& none : {image_pdf, folder.path() / "text.ps", folder.path() / "missing.pdf"}) {
    EXPECT_EQ(pdf_text_in_worker(none, worker), std::nullopt) << none;
  }
}

TEST(PdfTextWorker, AWorkerThatEndsEarlyLeavesTheTextItHandedOverWithTheNote) {
  test_support::TempFolder folder;
  const std::string hello = "Hello";
  const std::string with_note = hello + std::string(kNote);
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {"whole", R"(printf '5:Hello,7:\n\nWorld,0:,')", "Hello\n\nWorld"},
      {"killed after a page", R"(printf '5:Hello,'; kill -KILL $$)", with_note},
      {"failed after a page", R"(printf '5:Hello,'; exit 3)", with_note},
      {"ended after its own note", R"(printf '5:Hello,42:\n\n[PDF text truncated at extraction limit],'; exit 1)",
       with_note},
      {"a garbled piece", R"(printf '5:Hello,x:y,0:,')", with_note},
      {"a piece cut short", R"(printf '5:Hello,9:Wor')", with_note},
      {"only blank text", R"(printf '3:   ,0:,')", std::nullopt},
      {"nothing, then killed", R"(kill -KILL $$)", std::nullopt},
  };
  int number = 0;
  for (const Case& c : cases) {
    const PdfTextWorker worker{stand_in(folder, "worker-" + std::to_string(++number), c.body),
                               test_support::kChildPatience};
    EXPECT_EQ(pdf_text_in_worker(folder.path() / "any.pdf", worker), c.text) << c.name;
  }
  EXPECT_EQ(pdf_text_in_worker(folder.path() / "any.pdf", {folder.path() / "no-such-worker", test_support::kChildPatience}),
            std::nullopt);
}

// A worker still reading at the deadline is killed. The slow PDF keeps Poppler busy for seconds
// before its text, so no text is read in time; read in this process, it would be found in the end.
TEST(PdfTextWorker, TheWorkerIsStoppedAtItsDeadline) {
  test_support::TempFolder folder;
  const PdfTextWorker hurried{worker_executable(), 200ms};
  const fs::path slow = folder.path() / "slow.pdf";
  test_support::write_text(slow, test_support::blank_content_pdf(std::size_t{1} << 20, 1000, "Found at last"));
  EXPECT_EQ(pdf_text_in_worker(slow, hurried), std::nullopt);
  const PdfTextWorker silent{stand_in(folder, "silent-worker", "exec sleep 600"), 200ms};
  EXPECT_EQ(pdf_text_in_worker(slow, silent), std::nullopt);

  // The documents of answers are read so.
  documents::MaterialCache cache;
  cache.read_pdf_text_with([hurried](const fs::path& pdf) { return pdf_text_in_worker(pdf, hurried); });
  context::ProjectMaterial material;
  material.id = "slow";
  material.fileName = "slow.pdf";
  material.mimeType = "application/pdf";
  auto document = cache.get(slow, material);
  ASSERT_TRUE(document.ok()) << document.error();
  EXPECT_EQ((*document)->text(), "PROJECT DOCUMENT: slow.pdf\n\n[No locally extractable PDF text]");
}

// The bounds count from the worker's ready signal: a worker that takes long to start (as a copy of
// the program does on a loaded machine) still has its whole deadline for the text.
TEST(PdfTextWorker, ASlowStartDoesNotCostTheText) {
  test_support::TempFolder folder;
  const PdfTextWorker slow_start{stand_in(folder, "slow-start", R"(sleep 1; printf 'R5:Hello,0:,')"), 200ms,
                                 test_support::kChildPatience};
  EXPECT_EQ(pdf_text_in_worker(folder.path() / "any.pdf", slow_start), "Hello");
  // One that never starts is stopped at its start bound.
  const PdfTextWorker never_ready{stand_in(folder, "never-ready", "exec sleep 600"), test_support::kChildPatience, 200ms};
  EXPECT_EQ(pdf_text_in_worker(folder.path() / "any.pdf", never_ready), std::nullopt);
}

// The documents of one answer are read by workers that run at once: each stand-in waits until all
// of them have started before it hands over its text, which workers run one after another never do.
TEST(PdfTextWorker, TheDocumentsOfOneAnswerAreReadAtOnce) {
  test_support::TempFolder folder;
  const fs::path started = folder.path() / "started";
  fs::create_directory(started);
  // $2 is the PDF's path; its text is its file name.
  const std::string body = "started='" + started.string() + "'\n" + R"(printf R
name=$(basename "$2")
touch "$started/$name"
while [ "$(ls "$started" | wc -l)" -lt 5 ]; do sleep 0.05; done
printf '%d:%s,0:,' ${#name} "$name")";
  const PdfTextWorker worker{stand_in(folder, "rendezvous", body), test_support::kChildPatience};
  std::vector<fs::path> pdfs;
  for (int i = 1; i <= 5; ++i) pdfs.push_back(folder.path() / ("doc" + std::to_string(i) + ".pdf"));

  documents::MaterialCache cache;
  cache.read_pdf_texts_with([worker](std::span<const fs::path> paths) { return pdf_texts_in_workers(paths, worker); });
  context::ProjectContext context;
  for (const fs::path& pdf : pdfs) {
    test_support::write_text(pdf, "%PDF-1.4");
    const std::string name = pdf.filename().string();
    context.materials.push_back(context::ProjectMaterial{name, name, "application/pdf", name, 0});
  }
  auto loaded = documents::session_context(context, folder.path(), cache);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  ASSERT_EQ(loaded->documents.size(), 5u);
  for (int i = 0; i < 5; ++i) {
    const std::string name = pdfs[i].filename().string();
    EXPECT_EQ(loaded->documents[i]->text(), "PROJECT DOCUMENT: " + name + "\n\n" + name);
  }
}

// A worker limits its own memory before it reads the PDF: past the limit, allocations fail.
TEST(PdfTextWorker, AWorkerCannotTakeMoreThanItsMemoryLimit) {
  const std::string outcome = test_support::run_in_child([] {
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, STDOUT_FILENO);
    enter_pdf_worker();
    void* within = std::malloc(kPdfWorkerMemoryBytes / 2);
    void* beyond = std::malloc(kPdfWorkerMemoryBytes);
    return std::string(within != nullptr ? "within: yes" : "within: no") + (beyond != nullptr ? ", beyond: yes" : ", beyond: no");
  });
  EXPECT_EQ(outcome, "within: yes, beyond: no");
}

}  // namespace
}  // namespace kestro::capture_answers
