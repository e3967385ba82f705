// The screen permission's bounded check, with the bound a parameter for the tests.
#pragma once

#include <chrono>

namespace kestro::native::permissions {

// How long kestro_request_screen_permission_status waits for the X display.
inline constexpr std::chrono::milliseconds kScreenPermissionBound{15'000};

// kestro_request_screen_permission_status with `bound` in place of kScreenPermissionBound: 1 when
// the X display of the environment opens, 0 when it refuses or cannot be reached, -1 when it has
// not answered within `bound`.
int screen_permission_status_within(std::chrono::milliseconds bound);

}  // namespace kestro::native::permissions
