// Fuzz target: request lines into the reference host's decoding. A line that
// decodes is written again with the extension's own JSON writer and must
// decode to the same request; a line that does not must fail with the
// host's catch-all error and nothing else.
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "host/wire/request.h"
#include "json/json.h"
#include "protocol/ops.h"

namespace orvik::fuzz {
namespace {

using host::Op;
using host::Request;

std::string_view opName(Op op) {
  switch (op) {
    case Op::kList: return protocol::kList;
    case Op::kAnchor: return protocol::kAnchor;
    case Op::kChanges: return protocol::kChanges;
    case Op::kItem: return protocol::kItem;
    case Op::kFetch: return protocol::kFetch;
    case Op::kCreate: return protocol::kCreate;
    case Op::kModify: return protocol::kModify;
    case Op::kDelete: return protocol::kDelete;
  }
  return {};
}

// The request as the extension would send it: the op's keys only.
JsonObject encode(const Request& request) {
  JsonObject object{{std::string(protocol::kOp), std::string(opName(request.op))}};
  auto put = [&](std::string_view key, const std::string& value) { object.set(key, value); };
  auto maybe = [&](std::string_view key, const std::optional<std::string>& value) {
    if (value) object.set(key, *value);
  };
  maybe(protocol::kAuth, request.auth);
  switch (request.op) {
    case Op::kAnchor: break;
    case Op::kList:
      put(protocol::kId, request.id);
      object.set(protocol::kPage, request.page);
      break;
    case Op::kChanges: put(protocol::kAnchor, request.anchor); break;
    case Op::kItem:
    case Op::kFetch: put(protocol::kId, request.id); break;
    case Op::kCreate:
      put(protocol::kParent, request.parent);
      put(protocol::kName, request.name);
      object.set(protocol::kFolder, request.folder);
      maybe(protocol::kFile, request.file);
      break;
    case Op::kModify:
      put(protocol::kId, request.id);
      put(protocol::kBaseVersion, request.baseVersion);
      maybe(protocol::kName, request.newName);
      maybe(protocol::kParent, request.newParent);
      maybe(protocol::kFile, request.file);
      break;
    case Op::kDelete:
      put(protocol::kId, request.id);
      put(protocol::kBaseVersion, request.baseVersion);
      break;
  }
  return object;
}

bool same(const Request& a, const Request& b) {
  return a.op == b.op && a.auth == b.auth && a.id == b.id && a.page == b.page && a.anchor == b.anchor &&
         a.parent == b.parent && a.name == b.name && a.folder == b.folder && a.file == b.file &&
         a.baseVersion == b.baseVersion && a.newName == b.newName && a.newParent == b.newParent;
}

void run(std::string_view line) {
  auto request = host::decodeRequest(line);
  if (!request) {
    require(host::hostErrorName(request.error()) == protocol::kCannotSynchronize, "a bad request is cannotSynchronize");
    require(!host::hostErrorMessage(request.error()).empty(), "a bad request says what is wrong");
    return;
  }
  require(decodeJsonObject(line).has_value(), "only a JSON object is a request");
  if (request->op == Op::kCreate && request->folder) require(!request->file, "a folder has no contents");
  auto written = encodeJson(encode(*request));
  require(written.has_value(), "every decoded request can be written again");
  auto again = host::decodeRequest(*written);
  require(again.has_value() && same(*request, *again), "a written request decodes to itself");
  // The extension sends the line with its line feed; the host reads it either way.
  auto withLineFeed = host::decodeRequest(*written + "\n");
  require(withLineFeed.has_value() && same(*request, *withLineFeed), "the line feed is white space");
}

}  // namespace
}  // namespace orvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvik::fuzz::run(orvik::fuzz::bytesOf(data, size));
  return 0;
}
