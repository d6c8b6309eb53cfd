#include "tool/output.h"

#include <algorithm>

#include "json/json_writer.h"

namespace orvik::tool {
namespace {

struct ValueWriter {
  JsonWriter& writer;
  void operator()(const std::string& text) const { writer.string(text); }
  void operator()(bool flag) const { writer.boolean(flag); }
  void operator()(const std::vector<std::string>& texts) const {
    writer.beginArray();
    for (const auto& text : texts) writer.string(text);
    writer.endArray();
  }
};

}  // namespace

Output::Output(std::initializer_list<std::pair<std::string, OutputValue>> entries) {
  for (const auto& [key, value] : entries) set(key, value);
}

void Output::set(std::string_view key, OutputValue value) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const auto& entry) { return entry.first == key; });
  if (it != entries_.end()) {
    it->second = std::move(value);
  } else {
    entries_.emplace_back(std::string(key), std::move(value));
  }
}

const OutputValue* Output::find(std::string_view key) const {
  for (const auto& entry : entries_) {
    if (entry.first == key) return &entry.second;
  }
  return nullptr;
}

Output errorOutput(std::string text) { return Output{{"error", std::move(text)}}; }

std::string outputLine(const Output& output) {
  JsonWriter writer(kPlatformJson);
  writer.beginObject();
  for (const auto& [key, value] : output.entries()) {
    writer.key(key);
    std::visit(ValueWriter{writer}, value);
  }
  writer.endObject();
  std::string line = writer.failure() ? std::string("{}") : writer.take();
  line += '\n';
  return line;
}

int exitStatus(const Output& output) { return output.has("error") ? 1 : 0; }

}  // namespace orvik::tool
