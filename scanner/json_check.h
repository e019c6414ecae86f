#pragma once
// Streaming check of JSON text against RFC 8259, which also keeps the raw
// text of the top-level members the settings checks read ("mcpServers" and
// "env"), so a settings file is never held whole in memory.
//
// Numbers of any size are valid; comments, trailing commas, a byte-order
// mark, NaN/Infinity and unescaped control characters in strings are not.
// Lone surrogate escapes are valid (the grammar allows any \uXXXX).
//
// Not thread-safe; one object per document.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace bastrel::scanner {

class JsonStreamCheck {
 public:
  // Top-level member names whose raw value text is kept (the last occurrence wins).
  explicit JsonStreamCheck(std::vector<std::string> captured_keys = {});

  // Feeds the next piece of the document (UTF-8 text).
  void feed(std::string_view text);
  // Ends the document; true when it was exactly one valid JSON value.
  bool finish();

  // The raw value text of a captured top-level member, when the document's
  // top level is an object that has it. Valid only after finish() returned true.
  const std::optional<std::string>& captured(std::size_t index) const { return captured_[index]; }

 private:
  enum class State : std::uint8_t;
  void step(char c);
  void value_done();
  void number_done();
  void start_value(char c);
  void key_char(char c);

  std::vector<std::string> captured_keys_;
  std::vector<std::optional<std::string>> captured_;

  State state_;
  bool failed_ = false;
  bool seen_value_ = false;
  std::vector<char> stack_;  // '{' or '[' per open container
  // String scanning.
  bool string_is_key_ = false;
  int hex_left_ = 0;
  std::string literal_;  // "true", "false" or "null" being matched
  std::size_t literal_pos_ = 0;
  // Capture of top-level member names and values.
  bool in_top_key_ = false;
  std::string top_key_;  // raw text of the key being read, capped
  bool top_key_too_long_ = false;
  int capture_index_ = -1;  // member whose value is being (or is to be) captured
  bool capture_active_ = false;
  std::string capture_;
};

// Decodes the body of a JSON string literal (escapes resolved). Lone
// surrogates are kept as their three-byte generalised UTF-8 form.
std::string json_unescape(std::string_view body);

// A JSON value already known to be valid, parsed shallowly: objects and arrays
// give their members and items as raw texts.
struct JsonView {
  enum class Kind : std::uint8_t { kObject, kArray, kString, kOther };
  Kind kind = Kind::kOther;
  std::string_view raw;                                           // the value's text, trimmed
  std::vector<std::pair<std::string, std::string_view>> members;  // decoded name, raw value
  std::vector<std::string_view> items;
};
JsonView json_view(std::string_view raw);
// The text a value stands for: a string decoded, anything else as compact
// JSON text.
std::string json_text(std::string_view raw);

}  // namespace bastrel::scanner
