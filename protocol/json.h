// JSON for the socket: compact writing of request objects, and lenient,
// fast reading of answers (simdjson's DOM).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <simdjson.h>

#include "platform/error.h"

namespace orvik {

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

// Appends text as a JSON string literal, escaping as encodeJson does. The
// caller makes sure text is valid UTF-8 (isValidUtf8).
void appendJsonString(std::string& out, std::string_view text);

// Appends the compact encoding of object to out: no white space, keys in
// insertion order, "/" written as "\/" as the platform's writer does. Fails,
// leaving out unchanged, when a key or a string is not valid UTF-8: such a
// request must not reach the host.
[[nodiscard]] Status encodeJson(const JsonObject& object, std::string& out);
[[nodiscard]] Result<std::string> encodeJson(const JsonObject& object);

// A parsed JSON document whose top level is an object. It owns its data and
// is independent of the bytes it was read from. Immutable; any thread may read
// it, also concurrently.
class JsonDocument {
 public:
  JsonDocument() = default;
  // simdjson's own moves leave the source's capacity behind although its
  // memory went with the move; these make the source empty for real.
  JsonDocument(JsonDocument&& other) noexcept;
  JsonDocument& operator=(JsonDocument&& other) noexcept;
  // A large document's memory is kept for the next large answer.
  ~JsonDocument();

  [[nodiscard]] simdjson::dom::object object() const;
  [[nodiscard]] simdjson::dom::element root() const { return doc_.root(); }

 private:
  friend Result<JsonDocument> decodeJsonObject(std::string_view, std::size_t);
  simdjson::dom::document doc_;
};

// The padding that decodeJsonObject needs after the bytes.
inline constexpr std::size_t kJsonPadding = simdjson::SIMDJSON_PADDING;

// Reads bytes as one JSON value that must be an object. The memory after the
// bytes must hold at least kJsonPadding readable bytes (capacity counts from
// bytes.data(); when it is too small the bytes are copied first).
// White space around the value is allowed. Integers beyond 64 bits and
// numbers beyond the range of a double are read as the nearest double, so
// that one odd number does not make a whole answer unreadable.
[[nodiscard]] Result<JsonDocument> decodeJsonObject(std::string_view bytes, std::size_t capacity);
[[nodiscard]] inline Result<JsonDocument> decodeJsonObject(std::string_view bytes) {
  return decodeJsonObject(bytes, bytes.size());
}

// Lenient accessors: a missing key or a value of another type gives nothing.
namespace json {

std::optional<simdjson::dom::element> value(simdjson::dom::object object, std::string_view key);
std::optional<std::string_view> string(simdjson::dom::object object, std::string_view key);
std::optional<bool> boolean(simdjson::dom::object object, std::string_view key);
// A JSON integer that fits a signed 64-bit integer.
std::optional<std::int64_t> integer(simdjson::dom::object object, std::string_view key);
std::optional<simdjson::dom::array> array(simdjson::dom::object object, std::string_view key);
std::optional<simdjson::dom::object> object(simdjson::dom::object object, std::string_view key);

}  // namespace json

}  // namespace orvik
