// A private directory for one test, removed with everything in it at the end.
#pragma once

#include "tests/support/temp_folder.h"

namespace kestro::settings::testing {

using TempDirectory = test_support::TempFolder;
using test_support::read_text;
using test_support::write_text;

}  // namespace kestro::settings::testing
