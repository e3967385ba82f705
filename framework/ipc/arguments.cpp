/*
 * Reads UUID and string arguments strictly, returning on failure only the reason, which the
 * parameter specs wrap with the command and key.
 */
#include "framework/ipc/arguments.h"

namespace kestro::framework {

Result<codec::Uuid> ArgumentReader<codec::Uuid>::read(const json::Value& value) {
  if (!value.is_string()) return Err(json::invalid_type(value, "a UUID string"));
  auto uuid = codec::Uuid::parse(value.get_ref<const std::string&>());
  if (!uuid.ok()) return Err("UUID parsing failed: " + uuid.error());
  return *uuid;
}

Result<std::string> StringArgument::read(const json::Value& value) {
  // Matters for required parameters; an optional one turns null into std::nullopt before any
  // reader runs.
  if (value.is_null()) return Err(kMissingKey);
  if (!value.is_string()) return Err(kExpectedString);
  return value.get<std::string>();
}

}  // namespace kestro::framework
