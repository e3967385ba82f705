#pragma once
// Where this build's checkout is and where the build put what tests read. A file the build
// generates holds the paths, not the tests' compile lines: the tests compile alike in every
// checkout, so a second checkout reuses the compiler cache of the first.

namespace kestro::test_support {

// The checkout the tests were built from (test data is read from it).
const char* source_dir();
// The voice-activity model the build converts.
const char* vad_model();
// The front end's build output.
const char* ui_dist_dir();
// The framework add-ons' probe program.
const char* addons_probe();

}  // namespace kestro::test_support
