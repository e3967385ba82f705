/*
 * Pins the JSON schemas for two structured-response contracts to exact text. Each test builds the
 * expected document by hand, serialises what the schema functions return with the compact writer,
 * and compares the two as strings, so key order and wording count as well as meaning. The capture
 * contract is also compared as a value with the result of its dedicated function, and both
 * contracts have their names checked.
 */
#include "src/ai_contract/response_schema.h"

#include <gtest/gtest.h>

namespace kestro::ai {
namespace {

// Both expected documents splice this list in directly after an open "enum": key, so it has to
// stay a complete JSON array with no spaces. Changing a kind, or the order of the kinds, changes
// both schemas together.
constexpr std::string_view kKinds = R"(["spoken","quiz","code","math","writing","analysis","general"])";

TEST(ResponseSchema, CaptureAnswerIsByteExact) {
  // The adjacent raw literals join into one literal before the std::string is built, which is what
  // lets kKinds be added with +. The text after the list starts with four closing braces, for
  // kind, the item's properties, the item and tasks.
  const std::string expected =
      std::string(R"({"type":"object","additionalProperties":false,)"
                  R"("required":["status","tasks","noteTitle","summary","ignoredRegions"],"properties":{)"
                  R"("status":{"type":"string","description":"Use ok when the capture contains any complete question, )"
                  R"(interview prompt, or actionable request that can be answered from the available text. Use )"
                  R"(needs_recapture only when required visual or source information is missing. Use text_only only )"
                  R"(when readable content contains no complete question, prompt, or actionable request.",)"
                  R"("enum":["ok","needs_recapture","text_only"]},)"
                  R"("tasks":{"type":"array","description":"Every complete question, interview prompt, or actionable )"
                  R"(request in natural reading order. A question by itself is a task. Must contain at least one item )"
                  R"(when status is ok and must be empty otherwise.",)"
                  R"("items":{"type":"object","additionalProperties":false,)"
                  R"("required":["question","answer","id","title","kind","quiz"],"properties":{)"
                  R"("quiz":{"anyOf":[{"type":"null"},{"type":"object","additionalProperties":false,)"
                  R"("required":["options","selectedOptionIds"],"properties":{)"
                  R"("options":{"type":"array","items":{"type":"object","additionalProperties":false,)"
                  R"("required":["id","text"],"properties":{"id":{"type":"string"},"text":{"type":"string"}}}},)"
                  R"("selectedOptionIds":{"type":"array","items":{"type":"string"}}}}]},)"
                  R"("question":{"type":"string"},"answer":{"type":"string"},"id":{"type":"string"},)"
                  R"("title":{"type":"string"},"kind":{"type":"string","enum":)") +
      std::string(kKinds) +
      R"(}}}},"noteTitle":{"type":"string"},"summary":{"type":"string"},)"
      R"("ignoredRegions":{"type":"array","items":{"type":"string"}}}})";
  // Comparing the written text rather than parsed values makes a reordered key or an altered
  // description fail.
  EXPECT_EQ(json::write_compact(capture_response_schema()), expected);
  // The lookup by contract must give the same schema as the direct call, so the text checked above
  // covers both routes.
  EXPECT_EQ(contract_schema(StructuredResponseContract::kCaptureAnswer), capture_response_schema());
  EXPECT_EQ(contract_name(StructuredResponseContract::kCaptureAnswer), "kestro_capture");
}

TEST(ResponseSchema, ProseFinalizationIsByteExact) {
  // Unlike the capture schema, this one has no status, quiz or ignoredRegions, and its tasks carry
  // no question. Here kind comes before title and answer, so the list lands in the middle of the
  // item's properties and only one brace follows it directly.
  const std::string expected =
      std::string(R"({"type":"object","additionalProperties":false,"required":["noteTitle","summary","tasks"],)"
                  R"("properties":{"noteTitle":{"type":"string"},"summary":{"type":"string"},)"
                  R"("tasks":{"type":"array","items":{"type":"object","additionalProperties":false,)"
                  R"("required":["id","kind","title","answer"],"properties":{"id":{"type":"string"},)"
                  R"("kind":{"type":"string","enum":)") +
      std::string(kKinds) + R"(},"title":{"type":"string"},"answer":{"type":"string"}}}}}})";
  EXPECT_EQ(json::write_compact(contract_schema(StructuredResponseContract::kProseFinalization)), expected);
  EXPECT_EQ(contract_name(StructuredResponseContract::kProseFinalization), "kestro_humanizer_capture");
}

}  // namespace
}  // namespace kestro::ai
