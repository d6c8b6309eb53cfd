// Decoding one request line of the socket into a typed request, before
// anything else of the host looks at it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace orvik::host {

enum class Op { kList, kAnchor, kChanges, kItem, kFetch, kCreate, kModify, kDelete };

// A request whose keys are all present with the right types. Which fields
// are meaningful depends on op; the others keep their defaults.
struct Request {
  Op op = Op::kAnchor;
  std::optional<std::string> auth;
  std::string id;                     // list, item, fetch, modify, delete
  std::int64_t page = 0;              // list
  std::string anchor;                 // changes
  std::string parent;                 // create
  std::string name;                   // create
  bool folder = false;                // create
  std::optional<std::string> file;    // create (files), modify
  std::string baseVersion;            // modify, delete
  std::optional<std::string> newName;    // modify
  std::optional<std::string> newParent;  // modify
};

// The host's error domain: code 0, the wire name under kHostErrorNameKey and
// an optional explanation under NSLocalizedFailureReasonErrorKey.
inline constexpr std::string_view kHostErrorDomain = "OrvikHostErrorDomain";
inline constexpr std::string_view kHostErrorNameKey = "name";

[[nodiscard]] Error hostError(std::string_view name, std::string_view message = {});
// The wire name of an error: its name for host errors, "cannotSynchronize"
// for every other error.
[[nodiscard]] std::string hostErrorName(const Error& error);
[[nodiscard]] std::string hostErrorMessage(const Error& error);

// Reads one request: the bytes of a line without its line feed. The bytes
// must be one JSON object (read leniently as to escapes and white space) with
// a known string "op" and that op's keys with the right types; keys that an
// op does not use are ignored. Fails with "cannotSynchronize" and a message
// that names the fault; never touches anything but the bytes.
[[nodiscard]] Result<Request> decodeRequest(std::string_view line);

}  // namespace orvik::host
