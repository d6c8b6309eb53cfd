// The tool's one output object per run, and the line and exit status that
// the entry point makes of it.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace orvik::tool {

// A value of the output object: a string, a boolean or an array of strings.
using OutputValue = std::variant<std::string, bool, std::vector<std::string>>;

// A dictionary from string keys to OutputValues, in insertion order. The key
// "error" marks a failure; its presence alone decides the exit status.
class Output {
 public:
  Output() = default;
  Output(std::initializer_list<std::pair<std::string, OutputValue>> entries);

  // Sets key to value; an existing entry of that key is replaced in place.
  void set(std::string_view key, OutputValue value);
  [[nodiscard]] const OutputValue* find(std::string_view key) const;
  [[nodiscard]] bool has(std::string_view key) const { return find(key) != nullptr; }
  [[nodiscard]] const std::vector<std::pair<std::string, OutputValue>>& entries() const { return entries_; }

  friend bool operator==(const Output&, const Output&) = default;

 private:
  std::vector<std::pair<std::string, OutputValue>> entries_;
};

// {"error": text}
[[nodiscard]] Output errorOutput(std::string text);

// What `out` prints for output: its compact JSON (no white space), or the two
// characters "{}" when a key or a string is not valid UTF-8, followed by one
// line feed.
[[nodiscard]] std::string outputLine(const Output& output);

// 1 when output has the key "error", whatever its value; 0 otherwise.
[[nodiscard]] int exitStatus(const Output& output);

}  // namespace orvik::tool
