// Document intake (context) with this area's PDF probe: in the process and in its worker.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "src/capture_answers/pdf_text.h"
#include "src/capture_answers/pdf_probe_worker.h"
#include "src/context/document_intake.h"
#include "src/context/errors.h"
#include "tests/support/forked_child.h"
#include "tests/support/pdf_fixtures.h"
#include "tests/support/temp_folder.h"

namespace kestro::capture_answers {
namespace {

namespace fs = std::filesystem;
namespace intake = context::project_context;
using intake::PreparedMaterial;

std::string outcome(const Result<PreparedMaterial>& result) {
  if (!result.ok()) return "error: " + result.error();
  return result->mime_type + " ." + result->extension + " " + std::to_string(result->size_bytes) + " [" +
         std::string(result->bytes()) + "]";
}

TEST(DocumentIntake, RealPdfsThroughTheNativeProbe) {
  test_support::TempFolder folder;
  const fs::path text_pdf = folder.path() / "text.pdf";
  const fs::path image_pdf = folder.path() / "image.pdf";
  ASSERT_TRUE(test_support::pdf_from_postscript(text_pdf, "72 720 moveto (Quarterly results) show showpage\n"));
  ASSERT_TRUE(test_support::image_only_pdf(image_pdf, 2));
  const std::string text_bytes = test_support::read_text(text_pdf);
  const auto accepted = intake::prepare_material("text.pdf", text_bytes, pdf::has_text);
  ASSERT_TRUE(accepted.ok()) << accepted.error();
  EXPECT_EQ(accepted->bytes(), text_bytes);
  EXPECT_EQ(outcome(intake::prepare_material("scan.pdf", test_support::read_text(image_pdf), pdf::has_text)), "error: DOCUMENT_PDF_NO_TEXT");
}

// The application's probe runs in a worker process (the runner's neighbour
// kestro_pdf_worker, which starts as the application does in that role) and is killed at
// its deadline. The slow PDF keeps Poppler busy for seconds before its text; a named pipe that no
// one writes keeps the worker waiting for ever in its open.
TEST(DocumentIntake, ThePdfProbeWorkerIsStoppedAtItsDeadline) {
  const fs::path executable = fs::read_symlink("/proc/self/exe").parent_path() / "kestro_pdf_worker";
  ASSERT_TRUE(fs::exists(executable)) << executable;
  auto probe = [](PdfProbeWorker worker) {
    return [worker](const fs::path& pdf) { return pdf_has_text_in_worker(pdf, worker); };
  };
  // Running into the patient deadline is a failure, never a way to pass.
  const intake::PdfProbe patient = probe({executable, test_support::kChildPatience});
  const intake::PdfProbe hurried = probe({executable, std::chrono::milliseconds(200)});
  auto answer = [](const Result<PreparedMaterial>& prepared) -> std::string {
    return prepared.ok() ? "accepted" : prepared.error();
  };

  test_support::TempFolder folder;
  const fs::path text_pdf = folder.path() / "text.pdf";
  const fs::path image_pdf = folder.path() / "image.pdf";
  ASSERT_TRUE(test_support::pdf_from_postscript(text_pdf, "72 720 moveto (Quarterly results) show showpage\n"));
  ASSERT_TRUE(test_support::image_only_pdf(image_pdf, 2));
  EXPECT_EQ(answer(intake::prepare_material("text.pdf", test_support::read_text(text_pdf), patient)), "accepted");
  EXPECT_EQ(answer(intake::prepare_material("scan.pdf", test_support::read_text(image_pdf), patient)), intake::kPdfNoText);

  // A thousand readings of a megabyte of blank content (seconds of work for Poppler), then text:
  // found in time, it would be accepted. Not found in time, the PDF is not blamed for it.
  const std::string slow = test_support::blank_content_pdf(std::size_t{1} << 20, 1000, "Found at last");
  ASSERT_LE(slow.size(), intake::kMaxMaterialBytes);
  EXPECT_EQ(answer(intake::prepare_material("slow.pdf", slow, hurried)), intake::kPdfCheckTimedOut);

  const fs::path fifo = folder.path() / "pipe.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto stuck = hurried(fifo);
  ASSERT_FALSE(stuck.ok());
  EXPECT_EQ(stuck.error(), intake::kPdfCheckTimedOut);
  // A worker that cannot be started answers no text.
  EXPECT_EQ(probe({folder.path() / "no-such-worker", test_support::kChildPatience})(text_pdf).value(), false);
}

// The probe's deadline counts from its worker's ready signal: a worker that takes long to start
// still answers, and one that never starts could not check the PDF.
TEST(DocumentIntake, TheProbesDeadlineCountsFromItsWorkersStart) {
  test_support::TempFolder folder;
  const auto script = [&](const std::string& name, const std::string& body) {
    const fs::path path = folder.path() / name;
    test_support::write_text(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path;
  };
  const fs::path pdf = folder.path() / "any.pdf";
  const auto slow_start =
      pdf_has_text_in_worker(pdf, {script("slow-start", "sleep 2; printf R; exit 0"), std::chrono::milliseconds(1000),
                                   test_support::kChildPatience});
  ASSERT_TRUE(slow_start.ok()) << slow_start.error();
  EXPECT_TRUE(*slow_start);
  const auto never_ready = pdf_has_text_in_worker(
      pdf, {script("never-ready", "exec sleep 600"), test_support::kChildPatience, std::chrono::milliseconds(200)});
  ASSERT_FALSE(never_ready.ok());
  EXPECT_EQ(never_ready.error(), intake::kPdfCheckTimedOut);
}

}  // namespace
}  // namespace kestro::capture_answers
