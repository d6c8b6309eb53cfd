#include "protocol/json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>

#include "protocol/base64.h"

namespace orvik {
namespace {

Error readerError(simdjson::error_code code) {
  // NSPropertyListReadCorruptError: the platform's reader's code for text
  // that is not the expected JSON.
  Error error{std::string(NSCocoaErrorDomain), 3840, {}};
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), simdjson::error_message(code));
  return error;
}

}  // namespace

namespace {

bool isNumberError(simdjson::error_code code) {
  return code == simdjson::NUMBER_ERROR;
}

// Rewrites the number tokens that simdjson cannot hold (integers beyond 64
// bits, numbers beyond a double's range) as the nearest double, so that the
// rest of the document can be read. Only reached when a parse failed with a
// number error, so the common path pays nothing for it. Returns nothing when
// no token needed rewriting: the number error is then genuine.
std::optional<std::string> rewriteOutOfRangeNumbers(std::string_view text) {
  std::string out;
  bool changed = false;
  bool inString = false;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) continue;
    std::size_t start = i;
    std::size_t end = i + (c == '-' ? 1 : 0);
    bool integral = true;
    while (end < text.size()) {
      char d = text[end];
      if (d >= '0' && d <= '9') {
        ++end;
      } else if (d == '.' || d == 'e' || d == 'E' || ((d == '+' || d == '-') && (text[end - 1] == 'e' || text[end - 1] == 'E'))) {
        integral = false;
        ++end;
      } else {
        break;
      }
    }
    std::string_view token = text.substr(start, end - start);
    i = end - 1;
    std::string replacement;
    if (integral) {
      std::int64_t signedValue;
      std::uint64_t unsignedValue;
      const char* first = token.data();
      const char* last = token.data() + token.size();
      if (std::from_chars(first, last, signedValue).ec == std::errc() ||
          std::from_chars(first, last, unsignedValue).ec == std::errc()) {
        continue;
      }
    }
    double parsed = 0;
    auto [ptr, ec] = std::from_chars(token.data(), token.data() + token.size(), parsed);
    if (ec == std::errc() && std::isfinite(parsed) && !integral) continue;  // simdjson's own trouble
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && !std::isfinite(parsed))) {
      // Overflow to infinity or underflow: clamp to the largest double, or 0.
      bool tiny = false;
      if (auto e = token.find_first_of("eE"); e != std::string_view::npos) tiny = token.substr(e + 1).starts_with('-');
      bool negative = token.starts_with('-');
      replacement = tiny ? std::string(negative ? "-0.0" : "0.0")
                         : std::string(negative ? "-1.7976931348623157e308" : "1.7976931348623157e308");
    } else if (ec == std::errc()) {
      char buffer[32];
      auto written = std::to_chars(buffer, buffer + sizeof buffer, parsed, std::chars_format::scientific);
      replacement.assign(buffer, written.ptr);
    } else {
      continue;  // not a number at all; the parser reports it
    }
    out.append(text.data() + copied, start - copied);
    out.append(replacement);
    copied = end;
    changed = true;
  }
  if (!changed) return std::nullopt;
  out.append(text.data() + copied, text.size() - copied);
  return out;
}

// Parsers keep their structural index buffers from one answer to the next,
// which spares the allocation and the page faults of every large parse. Each
// thread keeps a parser for answers up to kThreadParserBytes; larger answers
// share a single parser kept for the whole process, so that hundreds of idle
// worker threads never each hold hundreds of megabytes. A thread that finds
// the shared parser in use makes a parser of its own for that answer.
constexpr std::size_t kThreadParserBytes = 1u << 20;
// Memory kept for answers larger than this is given back at once: a 64 MiB
// listing should not pin a few hundred megabytes for the life of the process.
constexpr std::size_t kSharedKeepBytes = 16u << 20;

std::mutex sharedParserMutex;
std::unique_ptr<simdjson::dom::parser> sharedParser;  // guarded by sharedParserMutex
// The tape and strings of the last large document that was let go, kept for
// the next large answer in the same way.
std::unique_ptr<simdjson::dom::document> spareDocument;  // guarded by sharedParserMutex

// allocate(0) frees and zeroes; it cannot fail.
void empty(simdjson::dom::document& document) {
  if (document.allocate(0) != simdjson::SUCCESS) std::abort();
}

// A spare document whose capacity fits size without holding more than twice
// the memory that size needs, or nothing.
std::optional<simdjson::dom::document> takeSpareDocument(std::size_t size) {
  if (size <= kThreadParserBytes) return std::nullopt;
  std::lock_guard guard(sharedParserMutex);
  if (!spareDocument || spareDocument->capacity() < size || spareDocument->capacity() > 2 * size) return std::nullopt;
  std::optional<simdjson::dom::document> taken(std::move(*spareDocument));
  empty(*spareDocument);
  spareDocument.reset();
  return taken;
}

class ParserLease {
 public:
  explicit ParserLease(std::size_t size) {
    if (size <= kThreadParserBytes) {
      thread_local simdjson::dom::parser threadParser;
      parser_ = &threadParser;
      return;
    }
    {
      std::lock_guard guard(sharedParserMutex);
      owned_ = std::move(sharedParser);
    }
    if (!owned_) owned_ = std::make_unique<simdjson::dom::parser>();
    parser_ = owned_.get();
  }
  ParserLease(const ParserLease&) = delete;
  ParserLease& operator=(const ParserLease&) = delete;
  ~ParserLease() {
    if (parser_ == nullptr) return;
    if (owned_) {
      if (owned_->capacity() > kSharedKeepBytes) return;
      // The most recent parser is kept: the next answer is likely of the
      // same size.
      std::lock_guard guard(sharedParserMutex);
      sharedParser = std::move(owned_);
    } else if (parser_->capacity() > kThreadParserBytes) {
      // The thread's parser grew for a number rewrite of a small answer.
      *parser_ = simdjson::dom::parser();
    }
  }
  simdjson::dom::parser& operator*() { return *parser_; }

 private:
  simdjson::dom::parser* parser_ = nullptr;
  std::unique_ptr<simdjson::dom::parser> owned_;
};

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

JsonDocument::~JsonDocument() {
  if (doc_.capacity() <= kThreadParserBytes || doc_.capacity() > kSharedKeepBytes) return;
  auto kept = std::make_unique<simdjson::dom::document>(std::move(doc_));
  empty(doc_);
  std::lock_guard guard(sharedParserMutex);
  spareDocument = std::move(kept);
}

simdjson::dom::object JsonDocument::object() const {
  // decodeJsonObject made sure the root is an object.
  simdjson::dom::object result;
  if (root().get(result) != simdjson::SUCCESS) return {};
  return result;
}

Result<JsonDocument> decodeJsonObject(std::string_view bytes, std::size_t capacity) {
  std::unique_ptr<char[]> copy;
  const char* data = bytes.data();
  if (capacity < bytes.size() + kJsonPadding) {
    copy = std::make_unique<char[]>(bytes.size() + kJsonPadding);
    // An empty view may have no data at all, and memcpy from null is
    // undefined even for no bytes.
    if (!bytes.empty()) std::memcpy(copy.get(), bytes.data(), bytes.size());
    std::memset(copy.get() + bytes.size(), 0, kJsonPadding);
    data = copy.get();
  }
  JsonDocument document;
  if (auto spare = takeSpareDocument(bytes.size())) document.doc_ = std::move(*spare);
  ParserLease lease(bytes.size());
  auto& parser = *lease;
  auto parsed = parser.parse_into_document(document.doc_, data, bytes.size(), false);
  auto code = parsed.error();
  if (isNumberError(code)) {
    if (auto rewritten = rewriteOutOfRangeNumbers(bytes)) {
      rewritten->reserve(rewritten->size() + kJsonPadding);
      parsed = parser.parse_into_document(document.doc_, rewritten->data(), rewritten->size(), false);
      code = parsed.error();
    }
  }
  if (code) return std::unexpected(readerError(code));
  if (parsed.value_unsafe().type() != simdjson::dom::element_type::OBJECT) {
    return std::unexpected(readerError(simdjson::INCORRECT_TYPE));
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
