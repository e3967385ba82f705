// Strings handed out by the native layer: copied into the application's own text and released.
#pragma once

#include <optional>
#include <string>

#include "base/text/utf8.h"
#include "native/kestro_native.h"

namespace kestro::capture_answers {

// The text of `native` (invalid UTF-8 sequences become U+FFFD), which is released here; none for
// a null pointer.
inline std::optional<std::string> take_native_string(char* native) {
  if (native == nullptr) return std::nullopt;
  std::string text = text::to_utf8_lossy(native);
  kestro_free_string(native);
  return text;
}

}  // namespace kestro::capture_answers
