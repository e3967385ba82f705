/*
 * Turns a launch into one flat string of bytes and back, for the hand-over between two processes
 * on one machine. Decoding consumes its input from the front: each helper cuts what it has read
 * off the view, so the order of reads in the decoder has to mirror the order of appends in the
 * encoder.
 */
#include "framework/addons/launch_message.h"

#include <cstdint>
#include <cstring>

namespace kestro::framework::single_instance {
namespace {

constexpr std::string_view kMagic = "KSI1";

void put_u32(std::string& out, std::uint32_t value) {
  char bytes[4];
  std::memcpy(bytes, &value, 4);
  out.append(bytes, 4);
}

bool get_u32(std::string_view& in, std::uint32_t* value) {
  if (in.size() < 4) return false;
  std::memcpy(value, in.data(), 4);
  in.remove_prefix(4);
  return true;
}

bool get_bytes(std::string_view& in, std::string* out) {
  std::uint32_t size = 0;
  if (!get_u32(in, &size) || in.size() < size) return false;
  out->assign(in.data(), size);
  in.remove_prefix(size);
  return true;
}

}  // namespace

// Arguments "a" and "bc" with the folder "/" give 24 bytes: 4 of magic, 4 of count, then 5, 6 and
// 5, each text behind its 4-byte length.
std::string encode_launch(const Launch& launch) {
  std::string out(kMagic);
  put_u32(out, static_cast<std::uint32_t>(launch.args.size()));
  for (const std::string& arg : launch.args) {
    put_u32(out, static_cast<std::uint32_t>(arg.size()));
    out += arg;
  }
  put_u32(out, static_cast<std::uint32_t>(launch.cwd.size()));
  out += launch.cwd;
  return out;
}

Result<Launch> decode_launch(std::string_view bytes) {
  constexpr std::string_view kMalformed = "malformed hand-over";
  if (bytes.size() > kMaxMessage || bytes.substr(0, kMagic.size()) != kMagic)
    return Err(kMalformed);
  bytes.remove_prefix(kMagic.size());
  std::uint32_t count = 0;
  // Each argument takes at least its 4-byte length: a count beyond that is a lie.
  if (!get_u32(bytes, &count) || count > bytes.size() / 4) return Err(kMalformed);
  Launch launch;
  launch.args.resize(count);
  for (std::string& arg : launch.args) {
    if (!get_bytes(bytes, &arg)) return Err(kMalformed);
  }
  // Bytes left over after the folder make the message malformed too.
  if (!get_bytes(bytes, &launch.cwd) || !bytes.empty()) return Err(kMalformed);
  return launch;
}

}  // namespace kestro::framework::single_instance
