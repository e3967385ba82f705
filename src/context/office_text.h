// The text of Word, PowerPoint and Excel documents (Office Open XML: a zip archive of XML parts),
// read from memory with line and tab structure. Documents keep only this text.
//
// Work is bounded three ways: the upload's own size limit, a decompression budget of 32 MiB over
// all entries read from one document with at most 16 MiB per entry (an entry that inflates past
// what it declares is stopped there, so a zip bomb never inflates), and 4 MiB of output text.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "src/context/errors.h"

namespace kestro::context::office_text {

inline constexpr std::uint64_t kReadBudget = 33'554'432;
inline constexpr std::uint64_t kEntryCap = 16'777'216;
inline constexpr std::size_t kOutputCap = 4'194'304;

// An open zip archive over bytes that the caller keeps alive as long as the archive.
class Archive {
 public:
  struct Handle;
  explicit Archive(std::shared_ptr<Handle> handle) : handle_(std::move(handle)) {}
  Handle& handle() const { return *handle_; }

 private:
  std::shared_ptr<Handle> handle_;
};

// Opens the archive; failure: kInvalidDocument and the zip reader's description.
Result<Archive> archive(std::string_view bytes);

// The entry `name` as UTF-8 text. Reads at most min(budget, 16 MiB) bytes and lowers `budget`
// by what it read.
Result<std::string> read_entry(const Archive& archive, std::string_view name, std::uint64_t& budget);

// Entries whose names start with `prefix` and end with ".xml", ordered by the number in between
// (slide2 before slide10); names without a plain number come last, in archive order. Names that
// are not UTF-8 are read as code page 437.
std::vector<std::string> numbered_entry_names(const Archive& archive, std::string_view prefix);

// The text of the `t` elements of a Word or PowerPoint part: a line feed after each line tag, a
// tab after each cell tag (outside tab-stop definitions), trimmed at both ends.
Result<std::string> extract_tagged_text(std::string_view xml, std::span<const std::string_view> line_tags,
                                        std::span<const std::string_view> cell_tags);

// Appends a tab or a line feed without doubling separators; a tab first takes back a line feed
// that ends the text (a cell's last paragraph ends the cell, not the line).
Status push_separator(std::string& text, char separator);

Result<std::string> extract_docx(std::string_view bytes);
Result<std::string> extract_pptx(std::string_view bytes);
Result<std::string> extract_xlsx(std::string_view bytes);

}  // namespace kestro::context::office_text
