// For the tests and the fuzz target of the JSON module: what decodeJsonObject
// with a reader gives, in a form that compares, so that reading element by
// element can be checked against reading one document.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"

namespace orvik::testing {

// What a reader is handed, as compact JSON texts.
class CollectingReader final : public JsonArrayReader {
 public:
  using JsonArrayReader::JsonArrayReader;
  void element(simdjson::dom::element value) override { elements.push_back(simdjson::to_string(value)); }
  std::vector<std::string> elements;
};

// Whether the text read, what the reader got, and every other member of the
// document in order.
struct StreamedReading {
  bool read = false;
  std::vector<std::string> elements;
  std::string rest;
  friend bool operator==(const StreamedReading&, const StreamedReading&) = default;
  friend void PrintTo(const StreamedReading& s, std::ostream* out) {
    *out << (s.read ? "read, " : "failed, ") << s.elements.size() << " elements, rest " << s.rest.substr(0, 200);
  }
};

// bytes, which have the padding behind them, read with a reader of key.
inline StreamedReading readStreamed(const std::string& bytes, std::string_view key, std::size_t streamAbove) {
  CollectingReader reader(key);
  auto document = decodeJsonObject(bytes, bytes.capacity(), reader, streamAbove);
  StreamedReading out;
  if (!document) return out;
  out.read = true;
  out.elements = std::move(reader.elements);
  for (auto [name, value] : document->object()) {
    if (name != key) out.rest += std::string(name) + "=" + simdjson::to_string(value) + ";";
  }
  return out;
}

}  // namespace orvik::testing
