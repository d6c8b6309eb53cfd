#include "tool/output.h"

#include <algorithm>

#include "protocol/json.h"
#include "protocol/utf8.h"

namespace orvik::tool {
namespace {

// Appends a JSON string, or fails when text is not valid UTF-8.
bool appendString(std::string& line, std::string_view text) {
  if (!isValidUtf8(text)) return false;
  appendJsonString(line, text);
  return true;
}

struct ValueWriter {
  std::string& line;
  bool operator()(const std::string& text) const { return appendString(line, text); }
  bool operator()(bool flag) const {
    line += flag ? "true" : "false";
    return true;
  }
  bool operator()(const std::vector<std::string>& texts) const {
    line += '[';
    for (std::size_t i = 0; i < texts.size(); ++i) {
      if (i > 0) line += ',';
      if (!appendString(line, texts[i])) return false;
    }
    line += ']';
    return true;
  }
};

bool encode(const Output& output, std::string& line) {
  line += '{';
  bool first = true;
  for (const auto& [key, value] : output.entries()) {
    if (!first) line += ',';
    first = false;
    if (!appendString(line, key)) return false;
    line += ':';
    if (!std::visit(ValueWriter{line}, value)) return false;
  }
  line += '}';
  return true;
}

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
  std::string line;
  if (!encode(output, line)) line = "{}";
  line += '\n';
  return line;
}

int exitStatus(const Output& output) { return output.has("error") ? 1 : 0; }

}  // namespace orvik::tool
