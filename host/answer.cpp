#include "host/answer.h"

namespace orvik::host {

std::string errorAnswer(std::string_view name, std::string_view message) {
  JsonWriter writer(kRepairedJson);
  writer.beginObject().field("error", name);
  if (!message.empty()) writer.field("message", message);
  writer.endObject();
  return writer.take();
}

}  // namespace orvik::host
