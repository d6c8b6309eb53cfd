/*
 * Turns one line of bytes into a Request, and builds and reads the errors of the host's domain.
 * decodeRequest parses the line, finds the op in kOps, takes the optional auth and hands the
 * object to readKeys, which fills the fields of that op. The first fault ends the decoding. Faults
 * go through malformed, so they share one wire name and differ in their message.
 */
#include "host/wire/request.h"

#include <array>
#include <utility>

#include "json/json.h"
#include "protocol/ops.h"

namespace orvik::host {

Error hostError(std::string_view name, std::string_view message) {
  Error error{std::string(kHostErrorDomain), 0, {}};
  error.userInfo.emplace(std::string(kHostErrorNameKey), std::string(name));
  if (!message.empty()) error.userInfo.emplace(std::string(NSLocalizedFailureReasonErrorKey), std::string(message));
  return error;
}

std::string hostErrorName(const Error& error) {
  if (error.domain == kHostErrorDomain) {
    if (auto it = error.userInfo.find(kHostErrorNameKey); it != error.userInfo.end()) return it->second;
  }
  return std::string(protocol::kCannotSynchronize);
}

// The reason wins whatever the domain. Without one, an error of another domain gives its localized
// description, while a host error gives an empty string.
std::string hostErrorMessage(const Error& error) {
  if (auto it = error.userInfo.find(NSLocalizedFailureReasonErrorKey); it != error.userInfo.end()) return it->second;
  if (error.domain != kHostErrorDomain) return error.localizedDescription();
  return {};
}

namespace {

Error malformed(std::string_view what) { return hostError(protocol::kCannotSynchronize, what); }

Error missing(std::string_view key, std::string_view type) {
  return malformed("the request needs \"" + std::string(key) + "\" as " + std::string(type));
}

// A new op needs an entry here, with the array's size raised, and a case in readKeys; without the
// entry decodeRequest answers "unknown op".
constexpr std::array<std::pair<std::string_view, Op>, 8> kOps{{
    {protocol::kList, Op::kList},
    {protocol::kAnchor, Op::kAnchor},
    {protocol::kChanges, Op::kChanges},
    {protocol::kItem, Op::kItem},
    {protocol::kFetch, Op::kFetch},
    {protocol::kCreate, Op::kCreate},
    {protocol::kModify, Op::kModify},
    {protocol::kDelete, Op::kDelete},
}};

// Reads the keys of the request's op, with the types they must have.
Status readKeys(simdjson::dom::object object, Request& request) {
  // A missing key and one of the wrong type give the same message, since json::string returns
  // nothing for both. An empty string passes. The text is copied because the view points into the
  // parsed document, which ends with decodeRequest.
  auto needString = [&](std::string_view key, std::string& into) -> Status {
    auto text = json::string(object, key);
    if (!text) return std::unexpected(missing(key, "a string"));
    into.assign(*text);
    return {};
  };
  // An optional key that, when given, must be a string.
  auto maybeString = [&](std::string_view key, std::optional<std::string>& into) -> Status {
    // Looks for the key whatever its type, so that only a missing key is skipped: "name":null is
    // present, is not a string, and fails.
    if (!json::value(object, key)) return {};
    auto text = json::string(object, key);
    if (!text) return std::unexpected(missing(key, "a string"));
    into = std::string(*text);
    return {};
  };

  Status status;
  switch (request.op) {
    case Op::kAnchor:
      break;
    case Op::kList: {
      status = needString(protocol::kId, request.id);
      if (!status) break;
      // Only a JSON integer that fits 64 signed bits passes, so 1.5 and "0" are refused. Negative
      // pages are not refused here.
      auto page = json::integer(object, protocol::kPage);
      if (!page) return std::unexpected(missing(protocol::kPage, "an integer"));
      request.page = *page;
      break;
    }
    case Op::kChanges:
      status = needString(protocol::kAnchor, request.anchor);
      break;
    case Op::kItem:
    case Op::kFetch:
      status = needString(protocol::kId, request.id);
      break;
    case Op::kCreate: {
      status = needString(protocol::kParent, request.parent);
      // Each read runs only when the one before it succeeded, so the error names the first bad key
      // in this order.
      if (status) status = needString(protocol::kName, request.name);
      if (!status) break;
      auto folder = json::boolean(object, protocol::kFolder);
      if (!folder) return std::unexpected(missing(protocol::kFolder, "a boolean"));
      request.folder = *folder;
      // For a folder the file key is not looked at, so even one of the wrong type is ignored.
      if (!request.folder) status = maybeString(protocol::kFile, request.file);
      break;
    }
    case Op::kModify:
      status = needString(protocol::kId, request.id);
      if (status) status = needString(protocol::kBaseVersion, request.baseVersion);
      if (status) status = maybeString(protocol::kName, request.newName);
      if (status) status = maybeString(protocol::kParent, request.newParent);
      if (status) status = maybeString(protocol::kFile, request.file);
      break;
    case Op::kDelete:
      status = needString(protocol::kId, request.id);
      if (status) status = needString(protocol::kBaseVersion, request.baseVersion);
      break;
  }
  return status;
}

}  // namespace

Result<Request> decodeRequest(std::string_view line) {
  // The reader wants padding after the bytes; a request line is small.
  std::string padded;
  // Reserved before the bytes are assigned, so that the capacity passed on covers the padding;
  // with less room decodeJsonObject would make a second copy.
  padded.reserve(line.size() + kJsonPadding);
  padded.assign(line);
  auto document = decodeJsonObject(padded, padded.capacity());
  if (!document) return std::unexpected(malformed("the request is not a JSON object"));
  simdjson::dom::object object = document->object();

  Request request;
  auto op = json::string(object, protocol::kOp);
  if (!op) return std::unexpected(missing(protocol::kOp, "a string"));
  bool known = false;
  for (auto [name, value] : kOps) {
    if (*op == name) {
      request.op = value;
      known = true;
      break;
    }
  }
  if (!known) return std::unexpected(malformed("unknown op"));

  // The first lookup tells a missing auth, which is allowed, from one that is not a string, which
  // fails the request instead of passing as no auth.
  if (auto auth = json::value(object, protocol::kAuth)) {
    auto text = json::string(object, protocol::kAuth);
    if (!text) return std::unexpected(missing(protocol::kAuth, "a string"));
    request.auth = std::string(*text);
  }

  if (auto read = readKeys(object, request); !read) return std::unexpected(read.error());
  return request;
}

}  // namespace orvik::host
