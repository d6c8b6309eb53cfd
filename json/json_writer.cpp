/*
 * Builds JSON text by appending to one string, with a single flag that remembers whether a comma
 * is due. Values, keys and opening brackets settle that comma first; a finished value or a closing
 * bracket makes the next one due. Keys and strings are checked as UTF-8 and then escaped, and the
 * policy decides what becomes of ill-formed bytes. A failure does not interrupt the chain of
 * calls: it is kept, and must be looked at before the text is used. The flat object is encoded by
 * walking its entries through such a writer.
 */
#include "json/json_writer.h"

#include <charconv>

#include "json/base64.h"
#include "json/utf8.h"

namespace orvik {
namespace {

Error writerError(std::string_view what) {
  // NSPropertyListWriteInvalidError: the platform's writer's code for an
  // object it cannot write.
  Error error{std::string(NSCocoaErrorDomain), 3851, {}};
  error.userInfo.emplace(std::string(NSLocalizedDescriptionKey), "JSON text cannot be written: " + std::string(what));
  return error;
}

// Appends text, which is valid UTF-8, as a JSON string literal.
void appendLiteral(std::string& out, std::string_view text, bool platformEscapes) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t clean = 0;  // start of the run of bytes that need no escape
  for (std::size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // Bytes from 0x80 up pass because c is unsigned, so multi-byte characters stay inside the run;
    // 0x7f passes too.
    if (c >= 0x20 && c != '"' && c != '\\' && (c != '/' || !platformEscapes)) continue;
    // For "a/b" under platformEscapes this appends "a" at i = 1, the switch supplies the escaped
    // slash, and the append after the loop adds "b".
    out.append(text.data() + clean, i - clean);
    clean = i + 1;
    const char* shortForm = nullptr;
    switch (c) {
      case '"': shortForm = "\\\""; break;
      case '\\': shortForm = "\\\\"; break;
      case '/': shortForm = "\\/"; break;
      case '\n': shortForm = platformEscapes ? "\\n" : nullptr; break;
      case '\r': shortForm = platformEscapes ? "\\r" : nullptr; break;
      case '\t': shortForm = platformEscapes ? "\\t" : nullptr; break;
      case '\b': shortForm = platformEscapes ? "\\b" : nullptr; break;
      case '\f': shortForm = platformEscapes ? "\\f" : nullptr; break;
      default: break;
    }
    if (shortForm != nullptr) {
      out.append(shortForm);
    } else {
      out.append("\\u00");
      // Bytes that get here are below 0x20, so two hex digits are enough: 0x1f gives "1" and "f".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  out.append(text.data() + clean, text.size() - clean);
  out.push_back('"');
}

}  // namespace

void JsonWriter::separate() {
  if (needComma_) out_.push_back(',');
  needComma_ = false;
}

bool JsonWriter::appendText(std::string_view text, bool isKey) {
  if (isValidUtf8(text)) {
    appendLiteral(out_, text, policy_.platformEscapes);
    return true;
  }
  switch (policy_.invalidUtf8) {
    case InvalidUtf8::kFail:
      if (!failure_) {
        // For a string inside an array, lastKey_ is the key written most recently before it,
        // usually the array's own.
        failure_ = writerError(isKey ? std::string("a key is not valid UTF-8")
                                     : "the string of \"" + decodeUtf8Lossy(lastKey_) + "\" is not valid UTF-8");
      }
      return false;
    case InvalidUtf8::kBase64:
      if (!isKey) {
        out_.append("{\"b64\":");
        // Base64 is plain ASCII, which meets appendLiteral's need for valid UTF-8; its alphabet
        // contains "/", so platformEscapes matters here too.
        appendLiteral(out_, base64Encode(text), policy_.platformEscapes);
        out_.push_back('}');
        return true;
      }
      [[fallthrough]];
    case InvalidUtf8::kReplace: appendLiteral(out_, decodeUtf8Lossy(text), policy_.platformEscapes); return true;
  }
  return false;
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_.push_back('{');
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_.push_back('}');
  // Set even when the object was empty: to whatever encloses it, the object is a finished value.
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_.push_back('[');
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  separate();
  // The result can be dropped because a refusal stays in failure_, which makes the whole text
  // unusable.
  appendText(name, true);
  out_.push_back(':');
  if (policy_.invalidUtf8 == InvalidUtf8::kFail) lastKey_.assign(name);
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  separate();
  appendText(text, false);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
  separate();
  // The longest value, INT64_MIN, takes 20 characters, so to_chars cannot run out of room; it
  // writes no terminator, hence the use of written.ptr.
  char buffer[24];
  auto written = std::to_chars(buffer, buffer + sizeof buffer, value);
  out_.append(buffer, written.ptr);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_.append(value ? "true" : "false");
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  separate();
  out_.append("null");
  needComma_ = true;
  return *this;
}

JsonObject::JsonObject(std::initializer_list<std::pair<std::string, JsonScalar>> entries) {
  // Going through set means that a key listed twice keeps its first position and takes its last
  // value.
  for (const auto& [key, value] : entries) set(key, value);
}

void JsonObject::set(std::string_view key, JsonScalar value) {
  for (auto& entry : entries_) {
    if (entry.first == key) {
      entry.second = std::move(value);
      return;
    }
  }
  entries_.emplace_back(std::string(key), std::move(value));
}

// The pointer refers into entries_: a later set that adds a key may reallocate the vector and
// leave it dangling.
const JsonScalar* JsonObject::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

Result<std::string> encodeJson(const JsonObject& object) {
  JsonWriter writer(kPlatformJson);
  writer.beginObject();
  for (const auto& [key, value] : object.entries()) {
    writer.key(key);
    std::visit([&](const auto& scalar) {
      using T = std::decay_t<decltype(scalar)>;
      // The last branch takes std::int64_t. A bool needs its own branch, since integer() would
      // accept it by conversion and write 1 or 0.
      if constexpr (std::is_same_v<T, std::string>) {
        writer.string(scalar);
      } else if constexpr (std::is_same_v<T, bool>) {
        writer.boolean(scalar);
      } else {
        writer.integer(scalar);
      }
    }, value);
  }
  writer.endObject();
  if (writer.failure()) return std::unexpected(*writer.failure());
  return writer.take();
}

Status encodeJson(const JsonObject& object, std::string& out) {
  auto text = encodeJson(object);
  if (!text) return std::unexpected(std::move(text.error()));
  // The text was built apart and is appended only once it is whole, so a failure halfway leaves no
  // fragment in out.
  out.append(*text);
  return {};
}

}  // namespace orvik
