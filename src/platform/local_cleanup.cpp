#include "src/platform/local_cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "src/names/names.h"
#include "src/storage/sessions/sessions.h"

namespace kestro::platform {
namespace {

using storage::Path;

Status failed(std::string_view code) { return Err(std::string(code)); }

void after(const CleanupSteps& steps, std::string_view step) {
  if (steps) steps(step);
}

// The components of `target` after those of `base`; none when `base` is not a prefix of it.
std::optional<std::vector<Path>> below(const Path& base, const Path& target) {
  auto t = target.begin();
  for (const Path& part : base) {
    if (part.empty()) continue;  // a trailing separator of `base`
    if (t == target.end() || *t != part) return std::nullopt;
    ++t;
  }
  std::vector<Path> rest;
  for (; t != target.end(); ++t) rest.push_back(*t);
  return rest;
}

}  // namespace

Status delete_account_folder(const Path& data_directory, std::string_view name, const codec::Uuid& owner) {
  const Path target = data_directory / std::string(name) / owner.to_string();
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return failed(kLocalDeleteFailed);
  }

  // Only plain names below the data directory, and no link on the way: `name` may have been
  // replaced by a link (lstat above followed it), or the account folder may be one.
  auto rest = below(data_directory, target);
  if (!rest || rest->empty()) return failed(kInvalidDeletePath);
  Path walked = data_directory;
  for (const Path& part : *rest) {
    if (part.empty() || part == "." || part == ".." || part.has_root_name() || part.has_root_directory()) {
      return failed(kInvalidDeletePath);
    }
    walked /= part;
    struct stat step {};
    if (::lstat(walked.c_str(), &step) != 0) return failed(kDeleteFailed);
    if (S_ISLNK(step.st_mode)) return failed(kInvalidDeletePath);
  }

  // A plain file where the folder should be is not deleted. remove_all never follows a link
  // inside the folder: a link there is removed itself.
  if (!S_ISDIR(st.st_mode)) return failed(kLocalDeleteFailed);
  std::error_code error;
  std::filesystem::remove_all(target, error);
  if (error) return failed(kLocalDeleteFailed);
  return {};
}

Status clear_local(const std::optional<storage::SessionsContext>& sessions, const codec::Uuid& owner,
                   const CleanupSteps& steps) {
  if (!sessions || !sessions->store || sessions->data_directory.empty()) return failed(kLocalDeleteFailed);
  if (!storage::remove_account_sessions_blocking(*sessions, owner, steps).ok()) return failed(kLocalDeleteFailed);
  for (std::string_view name : {names::kTranscriptsFolder, names::kCloudActionsFolder}) {
    KESTRO_TRY(delete_account_folder(sessions->data_directory, name, owner));
    after(steps, name);
  }
  return {};
}

}  // namespace kestro::platform
