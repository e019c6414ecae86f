#pragma once
// Events and matches to and from the JSON text of their record form, one
// record at a time.
//
// The replay tool reads millions of records; building a JSON document for each
// and then the event from it costs most of its time. event_from_json_text()
// reads the common shape of a record (the record keys, each at most once,
// values of the expected types, strings of printable ASCII with the usual
// escapes) straight into the event, and hands everything else to
// parse_json() and event_from_dict(), so that the result, and the message of
// a refusal, are always theirs. The writers below serve the same tool: a
// match can carry thousands of precursor events.

#include <optional>
#include <string>
#include <string_view>

#include "chain_detector/engine.h"
#include "chain_detector/events.h"

namespace bastrel::detector {

enum class EventTextError {
  kNone,
  kNotJson,   // the text is not a JSON document
  kNotEvent,  // a JSON document, but not an event record
};

// The event the text states, or nullopt with *kind and *error (when given)
// set to what parse_json() or event_from_dict() would report.
std::optional<OSEvent> event_from_json_text(std::string_view text, EventTextError* kind = nullptr,
                                            std::string* error = nullptr);

// Append the JSON text of the record form, byte for byte what
// base::py_dump_to(out, x.to_dict()) appends, without building the document.
void append_event_json(std::string& out, const OSEvent& event);
void append_match_json(std::string& out, const ChainMatch& match);

}  // namespace bastrel::detector
