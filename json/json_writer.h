// Writing JSON: one compact writer for every JSON text the system sends (the
// extension's requests, the host's answers, the tool's output line and the
// Linux service's messages), with an explicit policy for text that is not
// valid UTF-8; and the flat request object that the extension sends.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace orvik {

// What the writer does with a key or a string that is not valid UTF-8.
enum class InvalidUtf8 {
  // The text cannot be written: the writer fails. A request with such a
  // text must not reach the host, and the tool prints "{}" instead.
  kFail,
  // Each maximal ill-formed sequence becomes U+FFFD, so that the text is
  // always valid JSON whatever a file name on disk holds.
  kReplace,
  // A string of other bytes is written as the object {"b64": <base64>}, so
  // that no byte is lost on the way (opaque byte strings such as pages,
  // anchors and versions need not be text). Keys, which cannot be objects,
  // are written as kReplace does.
  kBase64,
};

struct JsonPolicy {
  InvalidUtf8 invalidUtf8 = InvalidUtf8::kFail;
  // "/" as "\/" and the short escapes \b \f \n \r \t, as the platform's JSON
  // writer does; otherwise only what JSON requires ("\"", "\\" and \u00XX
  // for the other control characters).
  bool platformEscapes = true;
};

// The extension's requests and the tool's output: as the platform's writer.
inline constexpr JsonPolicy kPlatformJson{InvalidUtf8::kFail, true};
// The host's answers.
inline constexpr JsonPolicy kRepairedJson{InvalidUtf8::kReplace, true};
// The Linux file-provider service's messages.
inline constexpr JsonPolicy kByteStringJson{InvalidUtf8::kBase64, false};

// Builds one JSON text front to back, without white space. The caller opens
// and closes objects and arrays in a proper nesting and puts a key before
// each value inside an object; the writer puts in the commas. Not for
// concurrent use.
class JsonWriter {
 public:
  explicit JsonWriter(JsonPolicy policy) : policy_(policy) {}

  JsonWriter& beginObject();
  JsonWriter& endObject();
  JsonWriter& beginArray();
  JsonWriter& endArray();
  // A key inside an object; the next call writes its value.
  JsonWriter& key(std::string_view name);
  JsonWriter& string(std::string_view text);
  JsonWriter& integer(std::int64_t value);
  JsonWriter& boolean(bool value);
  JsonWriter& null();

  // A key with its value.
  JsonWriter& field(std::string_view name, std::string_view text) { return key(name).string(text); }
  JsonWriter& field(std::string_view name, const char* text) { return key(name).string(text); }
  JsonWriter& field(std::string_view name, std::int64_t value) { return key(name).integer(value); }
  JsonWriter& field(std::string_view name, bool value) { return key(name).boolean(value); }

  // Under kFail, the writer's error once a text could not be written (the
  // first such text names it); the text is then incomplete and must not be
  // used. Never set under the other policies.
  [[nodiscard]] const std::optional<Error>& failure() const { return failure_; }
  // What was written so far, and the same moved out.
  [[nodiscard]] const std::string& text() const { return out_; }
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  void separate();
  // Appends text as a string literal under the policy; false when it may
  // not be written. A key is never written in the base64 form.
  bool appendText(std::string_view text, bool isKey);

  JsonPolicy policy_;
  std::string out_;
  bool needComma_ = false;
  std::string lastKey_;  // for the failure's description
  std::optional<Error> failure_;
};

// A value of a request: requests only ever hold strings, integers and
// booleans.
using JsonScalar = std::variant<std::string, std::int64_t, bool>;

// A flat JSON object with string keys, in insertion order: what the extension
// sends to the host.
class JsonObject {
 public:
  JsonObject() = default;
  JsonObject(std::initializer_list<std::pair<std::string, JsonScalar>> entries);

  // Sets key to value; an existing entry of that key is replaced in place.
  void set(std::string_view key, JsonScalar value);
  [[nodiscard]] const JsonScalar* find(std::string_view key) const;
  [[nodiscard]] const std::vector<std::pair<std::string, JsonScalar>>& entries() const { return entries_; }

  friend bool operator==(const JsonObject&, const JsonObject&) = default;

 private:
  std::vector<std::pair<std::string, JsonScalar>> entries_;
};

// The compact encoding of object under kPlatformJson: keys in insertion
// order, "/" written as "\/". Fails with the writer's error when a key or a
// string is not valid UTF-8; the appending form then leaves out unchanged.
[[nodiscard]] Result<std::string> encodeJson(const JsonObject& object);
[[nodiscard]] Status encodeJson(const JsonObject& object, std::string& out);

}  // namespace orvik
