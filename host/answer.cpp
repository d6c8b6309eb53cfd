#include "host/answer.h"

#include "protocol/json.h"
#include "protocol/utf8.h"

namespace orvik::host {

void JsonWriter::separate() {
  if (needComma_) out_ += ',';
  needComma_ = false;
}

JsonWriter& JsonWriter::beginObject() {
  separate();
  out_ += '{';
  return *this;
}

JsonWriter& JsonWriter::endObject() {
  out_ += '}';
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::beginArray() {
  separate();
  out_ += '[';
  return *this;
}

JsonWriter& JsonWriter::endArray() {
  out_ += ']';
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  string(name);
  out_ += ':';
  needComma_ = false;
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view text) {
  separate();
  if (isValidUtf8(text)) {
    appendJsonString(out_, text);
  } else {
    appendJsonString(out_, decodeUtf8Lossy(text));
  }
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::integer(std::int64_t value) {
  separate();
  out_ += std::to_string(value);
  needComma_ = true;
  return *this;
}

JsonWriter& JsonWriter::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  needComma_ = true;
  return *this;
}

std::string errorAnswer(std::string_view name, std::string_view message) {
  JsonWriter writer;
  writer.beginObject().field("error", name);
  if (!message.empty()) writer.field("message", message);
  writer.endObject();
  return writer.take();
}

}  // namespace orvik::host
