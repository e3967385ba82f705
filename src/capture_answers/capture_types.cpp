/*
 * Converts capture records to and from JSON: boxes are written as plain arrays and read back with
 * strict checks, while a block list goes through the generic JSON reader, which works from the
 * record description in the header.
 */
#include "src/capture_answers/capture_types.h"

#include <string>

namespace kestro::capture_answers {

std::string_view capture_mode_name(CaptureMode mode) {
  switch (mode) {
    case CaptureMode::selection: return "selection";
    case CaptureMode::screen: return "screen";
    case CaptureMode::screenInstant: return "screenInstant";
  }
  // Reached only by a value outside the three enumerators, which then reads as a selection.
  return "selection";
}

Result<OcrBox> OcrBoxJson::read(const json::Value& value) {
  if (!value.is_array()) return Err(json::invalid_type(value, "an array of length 4"));
  if (value.size() != 4) {
    return Err("invalid length " + std::to_string(value.size()) + ", expected an array of length 4");
  }
  OcrBox box{};
  for (std::size_t i = 0; i < box.size(); ++i) {
    // The index leads the message, so [0, 0, "a", 1] fails with text starting "[2]: ".
    if (!value[i].is_number()) return Err("[" + std::to_string(i) + "]: " + json::invalid_type(value[i], "f64"));
    box[i] = value[i].get<double>();
  }
  return box;
}

json::Value OcrBoxJson::write(const OcrBox& box) {
  json::Value out = json::Value::array();
  for (double part : box) out.push_back(part);
  return out;
}

Result<std::vector<OcrBlock>> read_ocr_blocks(std::string_view json_text) {
  return json::from_text<std::vector<OcrBlock>>(json_text);
}

}  // namespace kestro::capture_answers
