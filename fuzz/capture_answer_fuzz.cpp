// Feeds arbitrary bytes to the reader of a model's capture answer, as the cloud's result and an
// own-key vendor's reply reach it, and to the answer rules after it. An answer the reader and the
// rules accept becomes the batch the front end receives: that batch must write and read back
// unchanged and keep every task the answer had, and the own-key road (which also takes repeated
// keys) must accept it the same.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/json.h"
#include "src/ai_contract/answer_validation.h"
#include "src/ai_contract/capture_answer.h"

namespace {

namespace ai = kestro::ai;
namespace json = kestro::json;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "capture_answer_fuzz: %s\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The own-key road reads the same text through a generic value first.
  auto own_key = ai::parse_capture_batch(ai::AiProvider::kGroq, text);
  check(own_key.ok() || !own_key.error().empty(), "a refusal without a message");

  auto answer = ai::read_model_capture_batch(text);
  if (!answer.ok()) {
    check(!answer.error().empty(), "a refusal without a message");
    return 0;
  }
  auto valid = ai::validate_capture_batch(*answer);
  if (!valid.ok()) {
    check(!valid.error().empty(), "a broken rule without a message");
    return 0;
  }
  check(own_key.ok(), "the own-key road refuses an answer the strict reader accepts");
  const auto batch_of = [](ai::ModelCaptureBatch read) {
    return ai::capture_batch(std::move(read), ai::AnalysisSource{"model", ai::AiProvider::kGroq}, "capture", 5);
  };
  check(json::to_compact(batch_of(*own_key)) == json::to_compact(batch_of(*answer)), "the two roads read differently");
  const std::size_t tasks = answer->tasks.size();
  const ai::CaptureBatch batch = batch_of(std::move(answer).value());
  check(batch.tasks.size() == tasks, "the batch lost tasks");
  const std::string written = json::to_compact(batch);
  auto again = json::from_text<ai::CaptureBatch>(written);
  check(again.ok(), "the batch does not read back");
  check(json::to_compact(*again) == written, "the batch reads back changed");
  return 0;
}
