// The message a second launch hands to the running instance, from a same-user peer that may send
// anything. The format has one encoding for each launch, so a message the decoder accepts is
// exactly what the encoder writes for what it read, and no shorter piece of it is accepted (a
// truncated hand-over is noticed). The other way round, any launch (here: the input cut at NUL
// bytes into arguments, the last piece the working folder) survives encoding and decoding.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "framework/addons/launch_message.h"

namespace {

namespace si = kestro::framework::single_instance;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "launch_message_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  auto launch = si::decode_launch(bytes);
  if (launch.ok()) {
    check(si::encode_launch(*launch) == bytes, "an accepted message is not what the encoder writes");
    std::size_t content = 4 + 4 + 4 + launch->cwd.size();
    for (const std::string& arg : launch->args) content += 4 + arg.size();
    check(content == size, "the decoded parts do not fill the message");
    check(!si::decode_launch(bytes.substr(0, size - 1)).ok(), "a truncated message was accepted");
    check(!si::decode_launch(bytes.substr(0, size / 2)).ok(), "half a message was accepted");
  } else {
    check(launch.error() == "malformed hand-over", "another refusal");
  }

  si::Launch built;
  std::string_view rest = bytes;
  for (std::size_t nul; (nul = rest.find('\0')) != std::string_view::npos; rest.remove_prefix(nul + 1)) {
    built.args.emplace_back(rest.substr(0, nul));
  }
  built.cwd = std::string(rest);
  const std::string encoded = si::encode_launch(built);
  auto decoded = si::decode_launch(encoded);
  check(decoded.ok() && *decoded == built, "a launch does not survive encoding");
  return 0;
}
