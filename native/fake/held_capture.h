// The native layer's capture and recognition parts (every function of native_capture and
// native_recognition) with a recognition that holds: for a test of the whole program that needs a
// capture caught mid-recognition while system audio and PDF text stay real. Its source is
// compiled into the runner itself, so that its functions take the place of those parts, which the
// runner's libraries link: their objects are then never linked (a part that gained a function
// this file lacks would be linked for it and fail the link on the others, never run unnoticed).
//
// A screen or selection capture writes a tiny PNG and succeeds; the screen permission is granted;
// the taskbar calls succeed and change nothing; the warm-up succeeds. A recognition blocks until
// release_recognitions(), then answers one block of text; once released, recognitions answer at
// once until hold_recognitions(). A held recognition whose caller raises its stop returns soon
// after with the time-out error, as the real one does at its next question. Thread-safe.
#pragma once

#include <string>
#include <vector>

namespace kestro::native_fake::held {

// Recognitions from now on hold until release_recognitions() (as at the start); the counts and
// the paths are forgotten. Not while a recognition runs.
void hold_recognitions();
// Lets the held recognitions answer, and every later one at once.
void release_recognitions();
// Recognitions begun, and those that returned.
int recognitions_begun();
int recognitions_ended();
// The PNG paths the captures wrote, in order.
std::vector<std::string> captured_paths();

}  // namespace kestro::native_fake::held
