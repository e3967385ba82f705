// An error that callers tell apart by a code, carrying the text that users and reports see.
//
//   enum class Refusal { kMismatch, kNotNewer };
//   Result<void, CodedError<Refusal>> checked = check(...);
//   if (!checked && checked.error().code == Refusal::kMismatch) ...   // decide on the code
//   return Err(std::move(checked).error().message);                    // show the text
//
// A caller that decides what to do by an error compares its code, never its text; the text travels
// unchanged to wherever it is shown.
#pragma once

#include <string>

namespace kestro {

template <class Code>
struct CodedError {
  Code code{};
  std::string message;

  bool operator==(const CodedError&) const = default;
};

}  // namespace kestro
