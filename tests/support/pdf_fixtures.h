// PDF fixtures made at test time by independent tools: ghostscript turns PostScript into PDF text
// pages, img2pdf makes image-only pages, qpdf concatenates and encrypts. All three are Debian
// packages that scripts/bootstrap installs; each is started with an argument vector, no shell.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/temp_folder.h"

extern char** environ;

namespace kestro::test_support {

// Runs `argv` (the program is looked up in PATH) with its output dropped; true when it exits 0.
inline bool run_tool(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// The PostScript prologue of the fixtures: Helvetica with the Latin-1 encoding and the euro sign at
// \200, so that pages carry two- and three-byte UTF-8 characters ("\351" is "é").
inline constexpr std::string_view kPostScriptPrologue =
    "%!PS\n"
    "/Helvetica findfont dup length dict begin {1 index /FID ne {def} {pop pop} ifelse} forall\n"
    "/Encoding ISOLatin1Encoding 256 array copy dup 128 /Euro put def currentdict end\n"
    "/HelvE exch definefont pop\n"
    "/HelvE findfont 12 scalefont setfont\n";

// Writes `postscript` (after the prologue) as the PDF `out` with ghostscript.
inline bool pdf_from_postscript(const std::filesystem::path& out, std::string_view postscript) {
  const std::filesystem::path source = std::filesystem::path(out).replace_extension(".ps");
  write_text(source, std::string(kPostScriptPrologue) + std::string(postscript));
  return run_tool({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pdfwrite", "-sOutputFile=" + out.string(),
                   source.string()});
}

// A PDF of `pages` image-only pages (a grey square drawn by ghostscript, wrapped by img2pdf).
inline bool image_only_pdf(const std::filesystem::path& out, int pages) {
  const std::filesystem::path drawing = std::filesystem::path(out).replace_extension(".draw.ps");
  const std::filesystem::path image = std::filesystem::path(out).replace_extension(".png");
  write_text(drawing, "%!PS\n<< /PageSize [64 64] >> setpagedevice 0.5 setgray 8 8 48 48 rectfill showpage\n");
  if (!run_tool({"gs", "-q", "-dNOPAUSE", "-dBATCH", "-dSAFER", "-sDEVICE=pnggray", "-r72",
                 "-sOutputFile=" + image.string(), drawing.string()})) {
    return false;
  }
  std::vector<std::string> argv{"img2pdf"};
  for (int i = 0; i < pages; ++i) argv.push_back(image.string());
  argv.insert(argv.end(), {"-o", out.string()});
  return run_tool(argv);
}

// The pages of `inputs` in order, as one PDF (qpdf).
inline bool concatenated_pdf(const std::filesystem::path& out, const std::vector<std::filesystem::path>& inputs) {
  std::vector<std::string> argv{"qpdf", "--empty", "--pages"};
  for (const auto& input : inputs) argv.push_back(input.string());
  argv.insert(argv.end(), {"--", out.string()});
  return run_tool(argv);
}

// `input` encrypted with AES-256 and a user password, so that it cannot be read without one (qpdf).
inline bool encrypted_pdf(const std::filesystem::path& out, const std::filesystem::path& input) {
  return run_tool({"qpdf", "--encrypt", "user-secret", "owner-secret", "256", "--", input.string(), out.string()});
}

// A PDF that is cheap to store and slow to read: its first page draws nothing, from `repeats`
// references to one stream of `blank_bytes` spaces, each of which Poppler reads through again;
// its second page shows `text` (with `text_first`, the first page shows the text and the second is
// the slow one). No tool makes such a file, so it is written here, cross-reference table included.
inline std::string blank_content_pdf(std::size_t blank_bytes, int repeats, std::string_view text,
                                     bool text_first = false) {
  std::string contents;
  for (int i = 0; i < repeats; ++i) contents += "6 0 R ";
  const std::string shown = "BT /F1 12 Tf 72 720 Td (" + std::string(text) + ") Tj ET";
  const std::string objects[] = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      text_first ? "<< /Type /Pages /Kids [5 0 R 4 0 R] /Count 2 >>" : "<< /Type /Pages /Kids [4 0 R 5 0 R] /Count 2 >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents [" + contents + "] >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Resources << /Font << /F1 3 0 R >> >> "
      "/Contents 7 0 R >>",
      "<< /Length " + std::to_string(blank_bytes) + " >>\nstream\n" + std::string(blank_bytes, ' ') + "\nendstream",
      "<< /Length " + std::to_string(shown.size()) + " >>\nstream\n" + shown + "\nendstream",
  };
  std::string pdf = "%PDF-1.4\n";
  std::string table;
  int number = 0;
  for (const std::string& object : objects) {
    char entry[32];
    std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", pdf.size());
    table += entry;
    pdf += std::to_string(++number) + " 0 obj\n" + object + "\nendobj\n";
  }
  const std::size_t xref = pdf.size();
  const std::string size = std::to_string(number + 1);
  pdf += "xref\n0 " + size + "\n0000000000 65535 f \n" + table;
  pdf += "trailer\n<< /Size " + size + " /Root 1 0 R >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n";
  return pdf;
}

}  // namespace kestro::test_support
