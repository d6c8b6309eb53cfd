#include "json/json.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "json/base64.h"
#include "json/json_numbers.h"

namespace orvik {
namespace {

Error readerError(simdjson::error_code code) {
  // NSPropertyListReadCorruptError: the platform's reader's code for text
  // that is not the expected JSON.
  Error error{std::string(NSCocoaErrorDomain), 3840, {}};
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), simdjson::error_message(code));
  return error;
}

// Each thread keeps one DOM parser for texts up to kThreadParserBytes, which
// spares the allocation and page faults of every small answer and request.
// A larger text gets a parser of its own that goes when the text is read: a
// large answer is rare, and memory kept for it would stay for the life of
// the process (a parser and a document kept for one 15.5 MiB page held
// 44 MiB of it).
constexpr std::size_t kThreadParserBytes = 1u << 20;

// The most arrays and objects nested in one another that a document may
// have, as simdjson's DOM parser counts them.
constexpr std::size_t kMaxDepth = simdjson::DEFAULT_MAX_DEPTH;

class ParserLease {
 public:
  explicit ParserLease(std::size_t size) {
    if (size <= kThreadParserBytes) {
      thread_local simdjson::dom::parser threadParser;
      parser_ = &threadParser;
    } else {
      owned_ = std::make_unique<simdjson::dom::parser>();
      parser_ = owned_.get();
    }
  }
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;
  ~ParserLease() {
    // The thread's parser grew for a number rewrite of a small text.
    if (!owned_ && parser_->capacity() > kThreadParserBytes) *parser_ = simdjson::dom::parser();
  }
  simdjson::dom::parser& operator*() { return *parser_; }

 private:
  simdjson::dom::parser* parser_ = nullptr;
  std::unique_ptr<simdjson::dom::parser> owned_;
};

// allocate(0) frees and zeroes; it cannot fail.
void empty(simdjson::dom::document& document) {
  if (document.allocate(0) != simdjson::SUCCESS) std::abort();
}

// The bytes with the padding the parsers read behind them: the caller's
// when there is room, else a copy.
class PaddedBytes {
 public:
  PaddedBytes(std::string_view bytes, std::size_t capacity) : data_(bytes.data()), size_(bytes.size()) {
    if (capacity >= bytes.size() + kJsonPadding) return;
    copy_ = std::make_unique<char[]>(bytes.size() + kJsonPadding);
    // An empty view may have no data at all, and memcpy from null is
    // undefined even for no bytes.
    if (!bytes.empty()) std::memcpy(copy_.get(), bytes.data(), bytes.size());
    std::memset(copy_.get() + bytes.size(), 0, kJsonPadding);
    data_ = copy_.get();
  }
  [[nodiscard]] const char* data() const { return data_; }
  [[nodiscard]] std::size_t size() const { return size_; }

 private:
  std::unique_ptr<char[]> copy_;
  const char* data_;
  std::size_t size_;
};

// Parses text, which has the padding behind it, with the parser's own
// document (parse) or into document; numbers that simdjson cannot hold are
// read as the nearest double.
simdjson::simdjson_result<simdjson::dom::element> parseRescued(simdjson::dom::parser& parser,
                                                               simdjson::dom::document* document,
                                                               std::string_view text, std::string& rewritten) {
  auto parse = [&](const char* data, std::size_t size) {
    return document != nullptr ? parser.parse_into_document(*document, data, size, false)
                               : parser.parse(data, size, false);
  };
  auto parsed = parse(text.data(), text.size());
  if (!json::isNumberError(parsed.error())) return parsed;
  auto changed = json::rewriteOutOfRangeNumbers(text);
  if (!changed) return parsed;
  rewritten = std::move(*changed);
  rewritten.reserve(rewritten.size() + kJsonPadding);
  return parse(rewritten.data(), rewritten.size());
}

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimEnd(std::string_view text) {
  while (!text.empty() && isJsonSpace(text.back())) text.remove_suffix(1);
  return text;
}

// A DOM parser for runs of the streamed array's elements, each read as an
// array of its own. It refuses as much nesting as the elements may still
// have where they stand in the whole: inside the root object, one level
// deeper than the run's array.
class RunParser {
 public:
  simdjson::simdjson_result<simdjson::dom::array> parse(std::string_view elements) {
    text_.assign("[").append(elements).push_back(']');
    if (parser_.capacity() < text_.size() || parser_.max_depth() != kMaxDepth - 1) {
      if (auto error = parser_.allocate(std::max(text_.size(), parser_.capacity()), kMaxDepth - 1)) return error;
    }
    text_.reserve(text_.size() + kJsonPadding);
    return parseRescued(parser_, nullptr, text_, rewritten_).get_array();
  }

 private:
  simdjson::dom::parser parser_;
  std::string text_;
  std::string rewritten_;
};

// Reads the elements of array, whose '[' is at open, and hands them to
// reader; returns where its ']' is. The elements are read by the DOM parser a
// run at a time: each run of about kRunBytes is read as one array, which
// spares most of what a parse costs per call, and the parser's memory stays
// small and warm. The On-Demand parser only says where runs may end: between
// two elements, at a comma, and where the array ends.
simdjson::simdjson_result<const char*> readElements(simdjson::ondemand::array array,
                                                    simdjson::ondemand::document& document, const char* open,
                                                    JsonArrayReader& reader) {
  constexpr std::ptrdiff_t kRunBytes = 64 << 10;
  RunParser runs;
  auto read = [&](const char* begin, const char* end) -> simdjson::error_code {
    simdjson::dom::array elements;
    if (auto error = runs.parse({begin, static_cast<std::size_t>(end - begin)}).get(elements)) return error;
    for (simdjson::dom::element element : elements) reader.element(element);
    return simdjson::SUCCESS;
  };
  const char* runStart = open + 1;
  for (auto item : array) {
    simdjson::ondemand::value element;
    if (auto error = std::move(item).get(element)) return error;
    const char* start = element.raw_json_token().data();
    if (start - runStart < kRunBytes) continue;
    // The run ends at the comma before this element.
    std::string_view run = trimEnd({runStart, static_cast<std::size_t>(start - runStart)});
    if (!run.ends_with(',')) return simdjson::TAPE_ERROR;
    if (auto error = read(runStart, run.data() + run.size() - 1)) return error;
    runStart = start;
  }
  // The last run ends at the closing bracket, which is just before the token
  // that the On-Demand parser has come to.
  const char* next = nullptr;
  if (auto error = document.current_location().get(next)) return error;
  std::string_view tail = trimEnd({runStart, static_cast<std::size_t>(next - runStart)});
  if (!tail.ends_with(']')) return simdjson::TAPE_ERROR;
  const char* close = tail.data() + tail.size() - 1;
  if (auto error = read(runStart, close)) return error;
  return close;
}

// Where the array under key opens in text, an object as the host writes
// it, found by a scan of the object's members before it; nothing when the
// scan is not sure (the key is escaped or missing, the text is not a
// plain object there). The scan only has to be right for valid JSON: the
// text before the array is read by the DOM parser with the rest anyway.
const char* arrayOpenOf(std::string_view text, std::string_view key) {
  const char* p = text.data();
  const char* end = p + text.size();
  auto space = [&] {
    while (p < end && isJsonSpace(*p)) ++p;
  };
  // Moves p past the string that opens there; false when it never closes.
  auto string = [&]() -> bool {
    for (++p; p < end; ++p) {
      if (*p == '\\') {
        if (++p == end) return false;
      } else if (*p == '"') {
        ++p;
        return true;
      }
    }
    return false;
  };
  // Moves p past the value that starts there; false when it never ends.
  auto value = [&]() -> bool {
    if (p >= end) return false;
    if (*p == '"') return string();
    if (*p != '{' && *p != '[') {
      while (p < end && *p != ',' && *p != '}' && *p != ']' && !isJsonSpace(*p)) ++p;
      return p < end;
    }
    int depth = 0;
    while (p < end) {
      if (*p == '"') {
        if (!string()) return false;
        continue;
      }
      if (*p == '{' || *p == '[') ++depth;
      if (*p == '}' || *p == ']') --depth;
      ++p;
      if (depth == 0) return true;
    }
    return false;
  };
  space();
  if (p >= end || *p != '{') return nullptr;
  ++p;
  for (;;) {
    space();
    if (p >= end || *p != '"') return nullptr;
    const char* name = p + 1;
    if (!string()) return nullptr;
    std::string_view found(name, static_cast<std::size_t>(p - 1 - name));
    if (found.find('\\') != std::string_view::npos) return nullptr;
    space();
    if (p >= end || *p != ':') return nullptr;
    ++p;
    space();
    if (found == key) return p < end && *p == '[' ? p : nullptr;
    if (!value()) return nullptr;
    space();
    if (p >= end || *p != ',') return nullptr;
    ++p;
  }
}

// Reads the array of an object whose '[' is at open without any index of
// the whole text: runs of about kRunBytes end where the first "},{" after
// that many bytes is, and each run is read by the DOM parser as one array.
// A run that reads as an array ends between two elements of the whole (its
// bytes are read from a true start of an element, so their tokens are the
// whole's, and an array closes only where the whole is between elements);
// one that does not (the "},{" was in a string, or deeper) and the last run
// are left to readElements, from where the runs that were read end. Fails
// as readElements does; returns where the array's ']' is, or null when it
// read no run at all (the array is short, or holds no objects), and so
// handed nothing to the reader: the text is then for readElements whole.
simdjson::simdjson_result<const char*> readElementsInRuns(const PaddedBytes& bytes, const char* open,
                                                          JsonArrayReader& reader) {
  constexpr std::size_t kRunBytes = 64 << 10;
  const char* end = bytes.data() + bytes.size();
  const char* runStart = open + 1;
  RunParser runs;
  for (;;) {
    if (static_cast<std::size_t>(end - runStart) <= 2 * kRunBytes) break;
    std::string_view after(runStart + kRunBytes, static_cast<std::size_t>(end - runStart) - kRunBytes);
    auto at = after.find("},{");
    if (at == std::string_view::npos) break;
    const char* comma = after.data() + at + 1;
    simdjson::dom::array elements;
    if (runs.parse({runStart, static_cast<std::size_t>(comma - runStart)}).get(elements)) break;
    for (simdjson::dom::element element : elements) reader.element(element);
    runStart = comma + 1;
  }
  if (runStart == open + 1) return static_cast<const char*>(nullptr);
  // The rest of the array, and what follows it, indexed on its own: a copy
  // of it as the array of an object of its own, which the rest of the text
  // closes (a run or two, but for an answer whose strings hold "},{" where
  // a run would end).
  namespace ondemand = simdjson::ondemand;
  constexpr std::string_view kOpening = "{\"\":[";
  std::string tail;
  tail.reserve(kOpening.size() + static_cast<std::size_t>(end - runStart) + kJsonPadding);
  tail.append(kOpening).append(runStart, end);
  const char* tailOpen = tail.data() + kOpening.size() - 1;
  ondemand::parser structure;
  ondemand::document document;
  ondemand::object object;
  ondemand::array array;
  if (auto error = structure.iterate(tail.data(), tail.size(), tail.capacity()).get(document)) return error;
  if (auto error = document.get_object().get(object)) return error;
  if (auto error = object.find_field("").get_array().get(array)) return error;
  const char* close = nullptr;
  if (auto error = readElements(array, document, tailOpen, reader).get(close)) return error;
  return runStart + (close - (tailOpen + 1));
}

// Reads bytes, an object whose array under reader.key() is handed to reader,
// without a document of the whole. The array is found by a scan of the
// members before it and read in runs that end at "},{" (readElementsInRuns),
// or, where that does not serve, the On-Demand parser finds the array; its
// elements are read by the DOM parser in runs (readElements), and the rest
// of the bytes, with an empty array in the array's place, as one document.
// Every byte is thus read by the DOM parser, whatever the On-Demand parser
// made of a malformed text: when the rest reads as JSON and the runs read
// as arrays that the commas between them join, the whole reads as JSON, for
// an array of valid elements may stand wherever the empty one stands.
Result<JsonDocument> streamJsonObject(const PaddedBytes& bytes, JsonArrayReader& reader) {
  namespace ondemand = simdjson::ondemand;
  auto failed = [](simdjson::error_code code) -> Result<JsonDocument> { return std::unexpected(readerError(code)); };
  const std::string_view text(bytes.data(), bytes.size());
  const char* open = arrayOpenOf(text, reader.key());  // the array's '['
  const char* close = nullptr;                          // and its ']'
  if (open != nullptr) {
    if (auto error = readElementsInRuns(bytes, open, reader).get(close)) return failed(error);
  }
  if (close == nullptr) {
    open = nullptr;
    // The structural index of the whole text, the largest buffer of the
    // reading, goes as soon as the array is read.
    ondemand::parser structure;
    ondemand::document document;
    ondemand::object root;
    if (auto error = structure.iterate(bytes.data(), bytes.size(), bytes.size() + kJsonPadding).get(document)) {
      return failed(error);
    }
    if (auto error = document.get_object().get(root)) return failed(error);
    for (auto member : root) {
      ondemand::field field;
      std::string_view key;
      if (auto error = std::move(member).get(field)) return failed(error);
      if (auto error = field.unescaped_key().get(key)) return failed(error);
      if (key != reader.key()) continue;
      // The first occurrence of the key counts, as json::array finds it.
      ondemand::value value = field.value();
      std::string_view token = value.raw_json_token();
      if (!token.starts_with('[')) break;
      ondemand::array array;
      if (auto error = value.get_array().get(array)) return failed(error);
      open = token.data();
      if (auto error = readElements(array, document, open, reader).get(close)) return failed(error);
      break;
    }
  }
  if (open == nullptr) return decodeJsonObject(text, text.size() + kJsonPadding);
  std::string rest;
  rest.reserve(text.size() - static_cast<std::size_t>(close - open) + 1 + kJsonPadding);
  rest.append(text.data(), static_cast<std::size_t>(open - text.data()) + 1).append(close, text.data() + text.size());
  auto document = decodeJsonObject(rest, rest.capacity());
  if (!document) return document;
  // The array that was read stood under the first occurrence of the key.
  auto left = json::array(document->object(), reader.key());
  if (!left || left->size() != 0) return failed(simdjson::TAPE_ERROR);
  return document;
}

}  // namespace

JsonDocument::JsonDocument(JsonDocument&& other) noexcept : doc_(std::move(other.doc_)) {
  empty(other.doc_);
}

JsonDocument& JsonDocument::operator=(JsonDocument&& other) noexcept {
  if (this != &other) {
    doc_ = std::move(other.doc_);
    empty(other.doc_);
  }
  return *this;
}

simdjson::dom::object JsonDocument::object() const {
  // decodeJsonObject made sure the root is an object.
  simdjson::dom::object result;
  if (root().get(result) != simdjson::SUCCESS) return {};
  return result;
}

Result<JsonDocument> decodeJsonObject(std::string_view bytes, std::size_t capacity) {
  PaddedBytes padded(bytes, capacity);
  JsonDocument document;
  ParserLease lease(bytes.size());
  std::string rewritten;
  simdjson::dom::element root;
  if (auto error = parseRescued(*lease, &document.doc_, {padded.data(), padded.size()}, rewritten).get(root)) {
    return std::unexpected(readerError(error));
  }
  if (root.type() != simdjson::dom::element_type::OBJECT) return std::unexpected(readerError(simdjson::INCORRECT_TYPE));
  return document;
}

Result<JsonDocument> decodeJsonObject(std::string_view bytes, std::size_t capacity, JsonArrayReader& reader,
                                      std::size_t streamAbove) {
  if (bytes.size() > streamAbove) return streamJsonObject(PaddedBytes(bytes, capacity), reader);
  auto document = decodeJsonObject(bytes, capacity);
  if (!document) return document;
  if (auto elements = json::array(document->object(), reader.key())) {
    for (simdjson::dom::element element : *elements) reader.element(element);
  }
  return document;
}

namespace json {

std::optional<simdjson::dom::element> value(simdjson::dom::object object, std::string_view key) {
  simdjson::dom::element element;
  if (object.at_key(key).get(element)) return std::nullopt;
  return element;
}

std::optional<std::string_view> string(simdjson::dom::object object, std::string_view key) {
  std::string_view text;
  if (object.at_key(key).get(text)) return std::nullopt;
  return text;
}

std::optional<bool> boolean(simdjson::dom::object object, std::string_view key) {
  bool flag;
  if (object.at_key(key).get(flag)) return std::nullopt;
  return flag;
}

std::optional<std::int64_t> integer(simdjson::dom::object object, std::string_view key) {
  simdjson::dom::element element;
  if (object.at_key(key).get(element)) return std::nullopt;
  // is_int64 is true for unsigned values that fit as well.
  std::int64_t number;
  if (element.is_int64() && !element.get(number)) return number;
  return std::nullopt;
}

std::optional<simdjson::dom::array> array(simdjson::dom::object object, std::string_view key) {
  simdjson::dom::array result;
  if (object.at_key(key).get(result)) return std::nullopt;
  return result;
}

std::optional<simdjson::dom::object> object(simdjson::dom::object object, std::string_view key) {
  simdjson::dom::object result;
  if (object.at_key(key).get(result)) return std::nullopt;
  return result;
}

bool has(simdjson::dom::object object, std::string_view key) {
  simdjson::dom::element element;
  return !object.at_key(key).get(element) && !element.is_null();
}

std::optional<std::string> bytes(simdjson::dom::element value) {
  std::string_view text;
  if (!value.get_string().get(text)) return std::string(text);
  simdjson::dom::object object;
  if (!value.get_object().get(object)) {
    if (auto encoded = string(object, "b64")) return base64Decode(*encoded);
  }
  return std::nullopt;
}

std::optional<std::string> bytes(simdjson::dom::object object, std::string_view key) {
  auto element = value(object, key);
  if (!element) return std::nullopt;
  return bytes(*element);
}

}  // namespace json
}  // namespace orvik
