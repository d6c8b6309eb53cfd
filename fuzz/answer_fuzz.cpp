// Fuzz target: the bytes of a host's answer, through the channel's whole
// exchange on a scripted socket (read loop, JSON decoding, "ok", "auth",
// "error", "message"), once in full reads and once dripped a byte per read,
// and through the enumerator's reading of a listing, a change and a
// current-anchor answer. The outcome of each call is checked against the
// envelope rules, computed here from the same bytes.
#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "extension/channel/channel.h"
#include "extension/enumerator/enumerator.h"
#include "extension/item/item.h"
#include "fuzz/fuzz_check.h"
#include "fuzz/scripted_sockets.h"
#include "json/json.h"
#include "protocol/ops.h"
#include "tests/support/fakes.h"
#include "tests/support/queue_fakes.h"
#include "tests/support/recording_observers.h"

namespace orvik::fuzz {
namespace {

// What the read loop keeps of the bytes when every read gives `chunk` bytes
// (the last one possibly fewer): up to the first chunk that ends in a line
// feed or passes 64 MiB.
std::string_view afterReadLoop(std::string_view bytes, std::size_t chunk) {
  std::size_t kept = 0;
  while (kept < bytes.size()) {
    kept += std::min(chunk, bytes.size() - kept);
    if (bytes[kept - 1] == '\n' || kept > Channel::kMaxAnswer) break;
  }
  return bytes.substr(0, kept);
}

// What one exchange must give for the bytes the read loop kept, by the
// envelope rules: success exactly when "ok" is true, else the error of
// "error" and "message", or not running when the bytes are no JSON object;
// and the token afterwards.
struct Expected {
  std::optional<JsonDocument> document;  // when the bytes are a JSON object
  bool success = false;
  std::optional<Error> error;
  std::optional<std::string> token;
};

Expected expect(std::string_view kept, std::optional<std::string> tokenBefore) {
  Expected expected;
  expected.token = std::move(tokenBefore);
  auto decoded = decodeJsonObject(kept);
  if (!decoded) {
    expected.error = Channel::notRunning();
    return expected;
  }
  expected.document = std::move(*decoded);
  simdjson::dom::object object = expected.document->object();
  if (auto auth = json::string(object, protocol::kAuth)) expected.token = std::string(*auth);
  expected.success = json::boolean(object, protocol::kOk) == true;
  if (!expected.success) {
    auto name = json::string(object, protocol::kError);
    if (name == protocol::kNotAuthenticated) expected.token.reset();
    expected.error = Channel::error(name, json::string(object, protocol::kMessage));
  }
  return expected;
}

void checkCall(const Result<Answer>& answer, const Expected& expected, const Channel& channel) {
  require(answer.has_value() == expected.success, "success exactly when \"ok\" is true");
  if (!answer) {
    require(answer.error() == *expected.error, "the error of the envelope");
    require(answer.error().domain == NSFileProviderErrorDomain, "only file-provider errors");
  } else {
    require(json::boolean(answer->object(), protocol::kOk) == true, "a returned answer has \"ok\" true");
  }
  require(channel.token() == expected.token, "the token of the answer");
}

// The request line the channel must send for {"op":"anchor"} with token.
std::string anchorRequest(const std::optional<std::string>& token) {
  JsonObject request{{std::string(protocol::kOp), std::string(protocol::kAnchor)}};
  if (token) request.set(protocol::kAuth, *token);
  auto bytes = encodeJson(request);
  require(bytes.has_value(), "a token taken from an answer can be sent back");
  return *bytes + "\n";
}

std::size_t acceptedRecords(simdjson::dom::array records) {
  std::size_t count = 0;
  for (simdjson::dom::element record : records) {
    if (Item::make(record)) ++count;
  }
  return count;
}

void touch(const FileProviderItemList& items) {
  for (const auto& item : items) {
    (void)item->itemIdentifier();
    (void)item->parentItemIdentifier();
    (void)item->filename();
    (void)item->contentType();
    (void)item->itemVersion();
    (void)item->documentSize();
    (void)item->contentModificationDate();
    (void)item->contentPolicy();
  }
}

void run(std::string_view bytes) {
  testing::FakeContainers containers{std::string("/fuzz")};
  ScriptedSockets sockets{bytes};
  testing::FakeApplications applications;
  testing::FakeClock clock;
  testing::RecordingManagers managers;
  Channel channel{{containers, sockets, applications, clock, managers}};

  // The answer as a socket delivers it, in reads of up to 64 KiB.
  JsonObject anchorOp{{std::string(protocol::kOp), std::string(protocol::kAnchor)}};
  Expected first = expect(afterReadLoop(bytes, Channel::kReadChunk), std::nullopt);
  checkCall(channel.call(anchorOp), first, channel);
  require(sockets.lastRequest() == anchorRequest(std::nullopt), "the first request carries no token");
  require(sockets.open() == 0, "the socket is closed after the exchange");

  // The same answer dripped a byte per read, so that any line feed ends the
  // reading; the request carries the token the first answer left.
  sockets.setMaxRead(1);
  Expected dripped = expect(afterReadLoop(bytes, 1), first.token);
  checkCall(channel.call(anchorOp), dripped, channel);
  require(sockets.lastRequest() == anchorRequest(first.token), "the next request carries the token");
  sockets.setMaxRead(0);

  const bool success = first.success;
  std::optional<simdjson::dom::object> object;
  if (first.document) object = first.document->object();

  testing::InlineWorkQueue queue;
  Enumerator enumerator("folder", channel, queue);

  auto listing = std::make_shared<testing::RecordingEnumerationObserver>();
  enumerator.enumerateItems(listing, FileProviderPage("7"));
  auto calls = listing->calls();
  if (!success) {
    require(calls.size() == 1 && calls[0].kind == "finishEnumeratingWithError", "a failed page reports the error");
  } else {
    require(calls.size() == 2 && calls[0].kind == "didEnumerateItems" && calls[1].kind == "finishEnumeratingUpToPage",
            "a page reports its items, then its end");
    auto records = json::array(*object, protocol::kItems);
    require(calls[0].items.size() == (records ? acceptedRecords(*records) : 0), "every readable record is listed");
    touch(calls[0].items);
    auto next = json::integer(*object, protocol::kNext);
    require(calls[1].page == (next ? std::optional(Enumerator::page(*next)) : std::nullopt), "the next page");
    if (next) require(Enumerator::pageNumber(*calls[1].page) == *next, "the next page reads back");
  }

  auto changes = std::make_shared<testing::RecordingChangeObserver>();
  enumerator.enumerateChanges(changes, FileProviderSyncAnchor("a\xff"));
  calls = changes->calls();
  require(!calls.empty() && changes->finishes() == 1, "a change query finishes once");
  if (!success) {
    require(calls.size() == 1 && calls[0].kind == "finishEnumeratingWithError", "a failed query reports the error");
  } else {
    std::size_t at = 0;
    if (calls[at].kind == "didUpdateItems") {
      require(!calls[at].items.empty(), "updates are reported only when there are some");
      touch(calls[at].items);
      ++at;
    }
    if (calls[at].kind == "didDeleteItemsWithIdentifiers") {
      require(!calls[at].identifiers.empty(), "deletions are reported only when there are some");
      ++at;
    }
    require(at + 1 == calls.size() && calls[at].kind == "finishEnumeratingChangesUpToSyncAnchor",
            "updates, deletions, then the finishing call");
    require(!calls[at].moreComing, "one answer carries all changes");
    require(calls[at].anchor == json::string(*object, protocol::kAnchor).value_or(""), "the answer's anchor");
  }

  testing::RecordingAnchorCompletion current;
  enumerator.currentSyncAnchor(current.completion());
  auto anchors = current.anchors();
  require(anchors.size() == 1, "the completion is called once");
  std::optional<FileProviderSyncAnchor> anchor;
  if (success) {
    if (auto text = json::string(*object, protocol::kAnchor)) anchor = Enumerator::anchor(*text);
  }
  require(anchors[0] == anchor, "the current anchor, or none");
  require(sockets.open() == 0, "every socket is closed");
}

}  // namespace
}  // namespace orvik::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  orvik::fuzz::run(orvik::fuzz::bytesOf(data, size));
  return 0;
}
