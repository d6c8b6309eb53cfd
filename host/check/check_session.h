// The conformance check's side of the socket: requests sent as the
// extension sends them (compact, "/" escaped, the token added), answers
// read back, and the records in them checked for their keys and types. The
// checks (conformance.cpp) say what the host must answer; this says how to
// ask and how to read what it said, so that every check reads answers by
// the same rules and a malformed record fails whichever check meets it.
//
// Owns the token the host handed out (taken from any answer that carries
// one) and the staging of the files that creations and modifications
// carry. Not thread-safe: the checks run one after the other.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/check/conformance.h"
#include "json/json.h"

namespace orvik::host::conformance {

// A record as an answer gives it.
struct Rec {
  std::string id, name, parent, version, mtime;
  bool folder = false;
  std::int64_t size = -1;
};

// One answer: the raw bytes and, when they are a JSON object, the document.
struct Reply {
  std::string raw;
  std::optional<JsonDocument> doc;

  [[nodiscard]] simdjson::dom::object object() const { return doc->object(); }
  [[nodiscard]] bool ok() const;
  [[nodiscard]] std::string error() const;
  [[nodiscard]] std::string describe() const { return ok() ? "ok" : error(); }
};

// Reads a record and says what is wrong with it, if anything.
[[nodiscard]] std::optional<Rec> readRecord(std::optional<simdjson::dom::element> value, std::string& problem);

// An error name expected; "" when the reply carries it.
[[nodiscard]] std::string expectError(const Reply& reply, std::string_view name);

class Session {
 public:
  explicit Session(const ConformanceOptions& options) : options_(options) {}

  [[nodiscard]] const ConformanceOptions& options() const { return options_; }
  // The token the host gave last; a check may forget or forge it.
  std::optional<std::string>& token() { return token_; }

  // Sends one request object as the extension would and reads the answer.
  Reply ask(JsonObject request, bool withToken = true);
  // Sends the bytes exactly as given.
  Reply send(std::string_view bytes);

  // The record of an answer that succeeded, or nothing with a problem.
  std::optional<Rec> itemOf(const Reply& reply, std::string& problem);
  // A new file with these contents in the staging directory; its path.
  std::string stage(std::string_view contents);

  Reply create(const std::string& parent, const std::string& name, std::optional<std::string_view> contents);
  Reply itemRequest(const std::string& id);
  std::optional<Rec> lookup(const std::string& id);
  // The fetched bytes, or nothing with a problem.
  std::optional<std::string> fetch(const std::string& id, std::string& problem);
  // All pages of a listing; between runs after each page but the last.
  std::optional<std::vector<Rec>> listAll(const std::string& id, std::string& problem,
                                          const std::function<void(int)>& between = {}, int* pages = nullptr);
  Reply modify(const Rec& r, std::string_view base, std::optional<std::string> name,
               std::optional<std::string> parent, std::optional<std::string_view> contents);
  Reply remove(const std::string& id, const std::string& base);
  std::optional<std::string> anchor(std::string& problem);

 private:
  const ConformanceOptions& options_;
  std::optional<std::string> token_;
};

}  // namespace orvik::host::conformance
