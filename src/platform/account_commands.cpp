#include "src/platform/account_commands.h"

#include <cstdint>
#include <string>
#include <vector>

#include "base/codec/uuid.h"

namespace kestro::platform {

std::vector<app::Command> commands() {
  using namespace app;
  using namespace app::command_types;
  using codec::Uuid;
  return {
      task("account_cached", not_built),
      task("account_cancel_login", not_built),
      task("account_change_email", not_built, arg<Uuid>("owner"), arg<Text>("email")),
      task("account_confirm_deletion", not_built, arg<Uuid>("owner"), arg<Text>("code")),
      task("account_confirm_email", not_built, arg<Uuid>("owner"), arg<Text>("email"), arg<Text>("code")),
      task("account_deletion_code", not_built, arg<Uuid>("owner")),
      task("account_deletion_status", not_built),
      task("account_dismiss_deletion", not_built),
      task("account_identity_status", not_built, arg<Uuid>("owner")),
      task("account_link_identity", not_built, arg<Uuid>("owner"), arg<Text>("provider")),
      task("account_local_history_owner", not_built),
      task("account_login_status", not_built),
      task("account_logout", not_built),
      task("account_me", not_built),
      task("account_send_otp", not_built, arg<Text>("email"), optional<Text>("locale")),
      task("account_session", not_built),
      task("account_sign_in", not_built, arg<Text>("provider")),
      task("account_update_email_locale", not_built, arg<Uuid>("owner"), arg<Text>("locale")),
      task("account_verify_otp", not_built, arg<Text>("email"), arg<Text>("code")),
  };
}

}  // namespace kestro::platform
