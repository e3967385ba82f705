// Feeds arbitrary bytes, as a vendor's reply, to the readers of the own-key engine: the model list
// of each provider, and the message of an error reply. An accepted list is sorted without repeats
// and offers only models the provider accepts; an error's message is the body itself unless the
// body is JSON with a string at /error/message.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "src/ai/provider_catalogue.h"
#include "src/ai/provider_rules.h"

namespace {

namespace ai = kestro::ai;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "own_key_models_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string body(reinterpret_cast<const char*>(data), size);

  for (const ai::AiProvider provider : ai::kAiProviders) {
    auto offered = ai::offered_models(provider, body);
    if (!offered.ok()) {
      check(!offered.error().empty(), "a refusal without a text");
      continue;
    }
    check(std::adjacent_find(offered->begin(), offered->end(),
                             [](const std::string& a, const std::string& b) { return a >= b; }) == offered->end(),
          "a model list out of order or with repeats");
    for (const std::string& id : *offered) {
      check(ai::provider_accepts_model(provider, id), "a model the provider does not accept");
    }
  }

  const std::string message = ai::vendor_error_message(body);
  auto parsed = kestro::json::parse(body);
  if (!parsed.ok() || !parsed->is_object()) check(message == body, "a message that is not the body");
  return 0;
}
