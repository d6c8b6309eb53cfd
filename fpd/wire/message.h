// The messages of the Linux file-provider service's two channels: one JSON
// object each, written so that no byte of a byte string is lost, read with
// the JSON module's lenient accessors; and errors as they cross.
#pragma once

#include <string>
#include <string_view>

#include "fpd/wire/framing.h"
#include "base/error.h"
#include "json/json.h"

namespace orvik::wire {

// One message's JSON object, written by the JSON module's writer under
// kByteStringJson: text as JSON strings, "/" as it is, and any other byte
// string as {"b64": <base64>}, so that no byte is ever lost or replaced on
// the way (file names from the file system and opaque byte strings such as
// pages, anchors and versions need not be UTF-8). The object is open from
// the start; finish() closes it.
class Writer : public JsonWriter {
 public:
  Writer() : JsonWriter(kByteStringJson) { beginObject(); }

  // The finished object.
  [[nodiscard]] std::string finish() &&;
};

// A decoded message: owns its data. Any thread may read it.
using Message = JsonDocument;

// Parses text that must be one JSON object.
[[nodiscard]] Result<Message> parseMessage(std::string_view text);

// Messages are read with the JSON module's lenient accessors; json::bytes
// reads both forms that the writer gives a byte string.
using json::array;
using json::boolean;
using json::bytes;
using json::has;
using json::integer;
using json::object;

// Errors cross both channels as {"domain", "code", "userInfo": {key: text}}.
void writeError(JsonWriter& writer, const Error& error);
Error readError(simdjson::dom::object object);

}  // namespace orvik::wire
