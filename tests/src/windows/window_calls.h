// A page's command call on the fake desktop and its reply, for the window tests.
#pragma once

#include <string_view>

#include "base/json/json.h"
#include "tests/src/windows/windows_harness.h"

namespace kestro::windows::testing {

// What window `label` gets back for `command` with `args`: the reply or the error value.
inline json::Value call(testing::WindowsHarness& shell, std::string_view label, std::string_view command,
                        const json::Value& args = json::Value::object()) {
  auto& page = shell.window(label);
  const std::size_t before = page.responses().size();
  page.send_ipc(framework::fake::FakeWindow::call(command, args));
  if (!testing::eventually([&] { return page.responses().size() > before; })) return "no reply";
  return json::Value::parse(page.responses().back().body);
}

}  // namespace kestro::windows::testing
