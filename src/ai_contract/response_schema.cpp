/*
 * Builds the schemas bottom-up: small helpers make the string, list and enum pieces, closed_object
 * wraps them, and the quiz schema nests in the task schema, which nests in the capture schema. The
 * two contract functions pick a finished schema and its name from the same enum value. Nothing is
 * cached or shared, so a caller may change the value it gets without touching a later one.
 */
#include "src/ai_contract/response_schema.h"

#include <initializer_list>
#include <utility>

namespace kestro::ai {
namespace {

json::Value string_type() { return json::Value{{"type", "string"}}; }

json::Value string_array() { return json::Value{{"type", "array"}, {"items", string_type()}}; }

// Starting from array() keeps the result a JSON array for a list of any length, even an empty one.
json::Value names(std::initializer_list<const char*> items) {
  json::Value out = json::Value::array();
  for (const char* item : items) out.push_back(item);
  return out;
}

// Both the capture and the finalization schema take their "kind" enum from here, so a kind added
// here is offered in both.
json::Value task_kinds() { return names({"spoken", "quiz", "code", "math", "writing", "analysis", "general"}); }

// A closed object requiring `required`, with `properties` in their given order.
json::Value closed_object(json::Value required, json::Value properties) {
  json::Value out = json::Value::object();
  out["type"] = "object";
  out["additionalProperties"] = false;
  // The required list is written by hand at each call and not taken from the properties. A new
  // property therefore has to be added in both places, or the schema would allow answers that
  // leave it out.
  out["required"] = std::move(required);
  out["properties"] = std::move(properties);
  return out;
}

json::Value quiz_schema() {
  json::Value option_properties = json::Value::object();
  option_properties["id"] = string_type();
  option_properties["text"] = string_type();
  json::Value properties = json::Value::object();
  properties["options"] = json::Value{{"type", "array"}, {"items", closed_object(names({"id", "text"}), option_properties)}};
  properties["selectedOptionIds"] = string_array();
  return closed_object(names({"options", "selectedOptionIds"}), std::move(properties));
}

json::Value capture_task_schema() {
  json::Value properties = json::Value::object();
  json::Value any_of = json::Value::array();
  // Since "quiz" is also in the required list, a task without choices carries an explicit null and
  // does not drop the key.
  any_of.push_back(json::Value{{"type", "null"}});
  any_of.push_back(quiz_schema());
  properties["quiz"] = json::Value{{"anyOf", std::move(any_of)}};
  properties["question"] = string_type();
  properties["answer"] = string_type();
  properties["id"] = string_type();
  properties["title"] = string_type();
  properties["kind"] = json::Value{{"type", "string"}, {"enum", task_kinds()}};
  // The required list puts quiz last while the properties put it first; the two orders are
  // independent, and only the properties' order sets the order of the keys in the schema.
  return closed_object(names({"question", "answer", "id", "title", "kind", "quiz"}), std::move(properties));
}

// Tasks here have no question or quiz, and the top level has no status or ignoredRegions: this
// pass returns only titles, summary and answers, with each task's id and kind beside them.
json::Value prose_finalization_schema() {
  json::Value task_properties = json::Value::object();
  task_properties["id"] = string_type();
  task_properties["kind"] = json::Value{{"type", "string"}, {"enum", task_kinds()}};
  task_properties["title"] = string_type();
  task_properties["answer"] = string_type();
  json::Value properties = json::Value::object();
  properties["noteTitle"] = string_type();
  properties["summary"] = string_type();
  properties["tasks"] = json::Value{
      {"type", "array"}, {"items", closed_object(names({"id", "kind", "title", "answer"}), std::move(task_properties))}};
  return closed_object(names({"noteTitle", "summary", "tasks"}), std::move(properties));
}

}  // namespace

std::string_view contract_name(StructuredResponseContract contract) {
  // Any value other than kCaptureAnswer takes the second branch, here and in contract_schema, so a
  // new contract needs its own case in both.
  return contract == StructuredResponseContract::kCaptureAnswer ? "kestro_capture" : "kestro_humanizer_capture";
}

json::Value contract_schema(StructuredResponseContract contract) {
  return contract == StructuredResponseContract::kCaptureAnswer ? capture_response_schema()
                                                                : prose_finalization_schema();
}

json::Value capture_response_schema() {
  json::Value status = json::Value::object();
  status["type"] = "string";
  status["description"] =
      "Use ok when the capture contains any complete question, interview prompt, or actionable request that can be "
      "answered from the available text. Use needs_recapture only when required visual or source information is "
      "missing. Use text_only only when readable content contains no complete question, prompt, or actionable "
      "request.";
  status["enum"] = names({"ok", "needs_recapture", "text_only"});

  json::Value tasks = json::Value::object();
  tasks["type"] = "array";
  // The link between status and the number of tasks stands only in these descriptions. No schema
  // keyword expresses it, so an "ok" with an empty list still fits the schema.
  tasks["description"] =
      "Every complete question, interview prompt, or actionable request in natural reading order. A question by "
      "itself is a task. Must contain at least one item when status is ok and must be empty otherwise.";
  tasks["items"] = capture_task_schema();

  json::Value properties = json::Value::object();
  properties["status"] = std::move(status);
  properties["tasks"] = std::move(tasks);
  properties["noteTitle"] = string_type();
  properties["summary"] = string_type();
  properties["ignoredRegions"] = string_array();
  return closed_object(names({"status", "tasks", "noteTitle", "summary", "ignoredRegions"}), std::move(properties));
}

}  // namespace kestro::ai
