// A small pull reader for the XML parts of Office documents. It reports elements, text and
// references as events and skips everything else (comments, CDATA, processing instructions,
// declarations and document types) without looking inside.
//
// It never processes a document type: an internal subset is skipped unread, no entity is ever
// declared, expanded or fetched, so an external entity or a chain of nested entities cannot make
// it read a file or grow without bound. A reference to anything but the five predefined entities
// and character references is left to the caller, who refuses it (decoded_reference).
//
// Input is UTF-8 text held by the caller for as long as the reader and its events live. Work is
// linear in the input and needs no recursion.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/core/result.h"
#include "src/context/errors.h"

namespace kestro::context::xml {

enum class EventKind {
  kStart,      // <name ...>
  kEnd,        // </name>
  kEmpty,      // <name .../>
  kText,       // character data between markup, without references
  kReference,  // &name; or &#...; inside character data: `text` is the part between & and ;
  kEndOfDocument,
};

struct Event {
  EventKind kind = EventKind::kEndOfDocument;
  // The qualified name for element events.
  std::string_view name;
  // kText: the raw text; kReference: the reference's name; kStart, kEmpty: the raw attributes.
  std::string_view text;
};

struct Attribute {
  std::string_view name;
  std::string_view raw_value;  // still escaped
};

class Reader {
 public:
  explicit Reader(std::string_view document) : input_(document) {}

  // The next event. A malformed document fails with a description of the fault and its byte
  // position; after the end, every call returns kEndOfDocument again.
  Result<Event> next();

 private:
  Result<Event> markup();
  Status skip_until(std::string_view terminator, std::string_view what);
  Status skip_document_type();
  Err<std::string> fail(std::string_view what) const;

  std::string_view input_;
  std::size_t pos_ = 0;
  std::vector<std::string_view> open_;
};

// The part after the first ":" of a qualified name ("w:t" and "a:t" are both "t").
std::string_view local_name(std::string_view qualified);

// The attributes of a kStart or kEmpty event, in order.
Result<std::vector<Attribute>> attributes(std::string_view raw);

// The text of a kText event.
std::string_view decoded_text(const Event& event);

// The character a reference stands for, as UTF-8: the five predefined entities and decimal or
// hexadecimal character references. Any other name fails with kUnknownEntity and the name.
Result<std::string> decoded_reference(std::string_view name);

// Raw text with its references replaced (attribute values).
Result<std::string> unescape(std::string_view raw);

}  // namespace kestro::context::xml
