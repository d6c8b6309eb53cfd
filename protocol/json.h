// The JSON module: the one writer (json_writer.h) and the one reader of every
// JSON text the system receives (the host's answers, the requests at the
// reference host, the Linux service's messages): an owned document of
// simdjson's DOM, and the lenient accessors all readers use.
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
#include "protocol/json_writer.h"

namespace orvik {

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
// Whether object has key with a value other than null.
bool has(simdjson::dom::object object, std::string_view key);

// A byte string in either form that kByteStringJson writes: a JSON string,
// or {"b64": <base64>} for bytes that are not UTF-8.
std::optional<std::string> bytes(simdjson::dom::element value);
std::optional<std::string> bytes(simdjson::dom::object object, std::string_view key);

}  // namespace json

}  // namespace orvik
