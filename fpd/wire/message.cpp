/*
 * Closes and parses whole messages, and carries an Error across as a nested object that readError
 * rebuilds entry by entry.
 */
#include "fpd/wire/message.h"

namespace orvik::wire {

std::string Writer::finish() && {
  // Closes only the object the constructor opened, so nested objects and arrays must be ended
  // before this call.
  endObject();
  // The wire's policy never fails: every byte string has a form.
  return take();
}

Result<Message> parseMessage(std::string_view text) {
  auto document = decodeJsonObject(text);
  if (!document) return std::unexpected(protocolError("a message is not a JSON object"));
  return std::move(*document);
}

void writeError(JsonWriter& writer, const Error& error) {
  writer.beginObject().field("domain", error.domain).field("code", error.code).key("userInfo").beginObject();
  for (const auto& [key, value] : error.userInfo) writer.field(key, value);
  writer.endObject().endObject();
}

Error readError(simdjson::dom::object object) {
  Error error;
  error.domain = bytes(object, "domain").value_or("");
  error.code = integer(object, "code").value_or(0);
  if (auto info = wire::object(object, "userInfo")) {
    for (auto [key, value] : *info) {
      // A value that is not a byte string in either form is left out, and the other entries are
      // kept.
      if (auto text = bytes(value)) error.userInfo.emplace(std::string(key), std::move(*text));
    }
  }
  return error;
}

}  // namespace orvik::wire
