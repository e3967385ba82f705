// Lower-case hexadecimal text of bytes.
#pragma once

#include <string>
#include <string_view>

namespace kestro::codec {

// Two lower-case hexadecimal digits per byte, in order.
std::string to_hex(std::string_view bytes);

}  // namespace kestro::codec
