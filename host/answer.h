// Writing the host's answers: one compact JSON object per line, with the
// arrays of item records and ids that the flat request object cannot hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace orvik::host {

// Builds one JSON text front to back. The caller opens and closes objects and
// arrays in a proper nesting; keys and values are appended in call order and
// separated by commas on their own. Strings that are not valid UTF-8 are
// written with U+FFFD in place of each malformed sequence, so an answer is
// always valid JSON, whatever a file name on disk holds.
class JsonWriter {
 public:
  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  // A key inside an object; the next call writes its value.
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view text);
  JsonWriter& integer(std::int64_t value);
  JsonWriter& boolean(bool value);

  // Shorthands for a key with its value.
  JsonWriter& field(std::string_view name, std::string_view text) { return key(name).string(text); }
  JsonWriter& field(std::string_view name, const char* text) { return key(name).string(text); }
  JsonWriter& field(std::string_view name, std::int64_t value) { return key(name).integer(value); }
  JsonWriter& field(std::string_view name, bool value) { return key(name).boolean(value); }

  [[nodiscard]] const std::string& text() const { return out_; }
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  bool needComma_ = false;
};

// {"error":name} or {"error":name,"message":message}.
[[nodiscard]] std::string errorAnswer(std::string_view name, std::string_view message = {});

}  // namespace orvik::host
