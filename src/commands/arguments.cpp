#include "src/commands/arguments.h"

#include "base/text/utf8.h"
#include "base/url/encoding.h"
#include "src/commands/errors.h"

namespace kestro::app {

std::string command_not_available(std::string_view command) {
  return "command " + std::string(command) + " is not available in this build";
}

Result<std::string> MaterialUpload::target_id() const {
  const bool project = target_ == UploadTarget::kProject;
  auto id = framework::find_header(headers_, project ? "x-project-id" : "x-preset-id");
  if (!id) return Err(std::string(project ? kMissingProjectIdentifier : kMissingPresetIdentifier));
  return std::move(*id);
}

Result<std::string> MaterialUpload::file_name() const {
  auto name = framework::find_header(headers_, "x-file-name");
  if (!name) return Err(std::string(kMissingFileName));
  return text::to_utf8_lossy(url::percent_decode_lenient(*name));
}

}  // namespace kestro::app
