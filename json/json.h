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

#include "base/error.h"
#include "json/json_writer.h"

namespace orvik {

// A parsed JSON document whose top level is an object. It owns its data and
// is independent of the bytes it was read from. Immutable; any thread may read
// it, also concurrently. Its memory goes with it: nothing of a large document
// is kept for the life of the process.
class JsonDocument {
 public:
  JsonDocument() = default;
  // simdjson's own moves leave the source's capacity behind although its
  // memory went with the move; these make the source empty for real.
  JsonDocument(JsonDocument&& other) noexcept;
  JsonDocument& operator=(JsonDocument&& other) noexcept;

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
// White space around the value is allowed; nesting deeper than 1024 arrays
// and objects is refused. Integers beyond 64 bits and numbers beyond the
// range of a double are read as the nearest double (json_numbers.h).
[[nodiscard]] Result<JsonDocument> decodeJsonObject(std::string_view bytes, std::size_t capacity);
[[nodiscard]] inline Result<JsonDocument> decodeJsonObject(std::string_view bytes) {
  return decodeJsonObject(bytes, bytes.size());
}

// Takes the elements of one array of an object while it is read, instead of
// a document holding them: the records of a large answer then never exist
// twice, as a document and as what is made of them.
class JsonArrayReader {
 public:
  // key: the object's key of the array. The reader takes the array of the
  // key's first occurrence, as json::array would find it.
  explicit JsonArrayReader(std::string_view key) : key_(key) {}
  JsonArrayReader(const JsonArrayReader&) = delete;
  JsonArrayReader& operator=(const JsonArrayReader&) = delete;

  [[nodiscard]] std::string_view key() const { return key_; }
  // One element, in the array's order. The value and all that is reached
  // from it are valid only during the call.
  virtual void element(simdjson::dom::element value) = 0;

 protected:
  ~JsonArrayReader() = default;

 private:
  std::string key_;
};

// Above this size decodeJsonObject(bytes, capacity, reader) reads the
// array element by element.
inline constexpr std::size_t kJsonStreamAbove = std::size_t{4} << 20;

// Reads bytes exactly as decodeJsonObject(bytes, capacity) does, and hands
// each element of the array under reader.key() (when the object has one
// there) to reader. Read the array through the reader only: the document
// may or may not hold it.
//
// Bytes beyond streamAbove are read without a document of the whole:
// simdjson's On-Demand parser finds the object's values and the array's
// elements in its structural index of the bytes, each element is read by the
// DOM parser on its own and handed over before the next is read, and the
// rest of the object is read as one small document. The DOM parser still
// reads every byte and checks all of it, so a malformed answer fails as a
// whole, also for a fault in a value that nobody looks at. On failure the
// reader may have had some elements already; the caller drops what it made
// of them.
[[nodiscard]] Result<JsonDocument> decodeJsonObject(std::string_view bytes, std::size_t capacity,
                                                    JsonArrayReader& reader,
                                                    std::size_t streamAbove = kJsonStreamAbove);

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
