/*
 * Turns the checks' questions into request lines and the host's answers into records or a text
 * saying what is wrong. The operations build a JSON object, ask adds the token and encodes it, and
 * send performs the exchange, parses the bytes and remembers a token found in them. File contents
 * do not travel in the line: stage writes them to a new file and the request carries its path.
 * Answers with items go through readRecord, which itemOf, fetch and listAll share. Failures come
 * back as an empty optional with the reason in the caller's problem string.
 */
#include "host/check/check_session.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "host/client.h"
#include "platform/uuid.h"
#include "protocol/ops.h"

namespace orvik::host::conformance {

namespace p = protocol;

// Tests doc first because object() dereferences it. A missing "ok", or one that is not a boolean,
// counts as failure.
bool Reply::ok() const {
  if (!doc) return false;
  auto value = json::boolean(object(), p::kOk);
  return value && *value;
}

// Falls back to a text in angle brackets when the answer is no object or names no error, so a
// failed reply still has something to report. At most 200 bytes of an unparsable answer are
// quoted.
std::string Reply::error() const {
  if (!doc) return "<no JSON object: " + raw.substr(0, 200) + ">";
  return std::string(json::string(object(), p::kError).value_or(ok() ? "" : "<no error name>"));
}

// Expects problem to be empty on entry: faults are appended to it, and text left from before would
// make a good record be refused at the end.
std::optional<Rec> readRecord(std::optional<simdjson::dom::element> value, std::string& problem) {
  if (!value || !value->is_object()) {
    problem = "no record";
    return std::nullopt;
  }
  auto object = value->get_object().value();
  Rec r;
  // A missing optional key leaves the field empty, but one that is present with another type is a
  // fault just like a missing required key.
  auto text = [&](std::string_view key, std::string& into, bool required) {
    auto v = json::string(object, key);
    if (v) {
      into = std::string(*v);
    } else if (required || json::value(object, key)) {
      problem += "\"" + std::string(key) + "\" is not a string; ";
    }
  };
  text(p::kId, r.id, true);
  text(p::kName, r.name, true);
  text(p::kParent, r.parent, false);
  text(p::kVersion, r.version, false);
  text(p::kMtime, r.mtime, false);
  if (auto folder = json::value(object, p::kFolder)) {
    if (folder->is_bool()) {
      r.folder = folder->get_bool().value();
    } else {
      problem += "\"folder\" is not a boolean; ";
    }
  }
  if (auto size = json::value(object, p::kSize)) {
    if (size->is_number()) {
      // A number that json::integer does not take ends as -1, the same value as a record without a
      // size.
      r.size = json::integer(object, p::kSize).value_or(-1);
    } else {
      problem += "\"size\" is not a number; ";
    }
  }
  // The shortest form accepted is YYYY-MM-DDThh:mm:ssZ with its 20 characters. The length is
  // tested first so that positions 4 and 10 exist.
  if (!r.mtime.empty() && (r.mtime.size() < 20 || r.mtime[4] != '-' || r.mtime[10] != 'T')) {
    problem += "\"mtime\" is not an internet date-time; ";
  }
  if (!problem.empty()) return std::nullopt;
  return r;
}

// A successful reply has no error name, so it does not match and is reported as "got ok".
std::string expectError(const Reply& reply, std::string_view name) {
  if (reply.error() == name) return {};
  return "expected \"" + std::string(name) + "\", got " + reply.describe();
}

// Takes the request by value, so the token is added to a copy and the caller can send its object
// again. A request that cannot be encoded gives a reply without a document, which counts as
// failed.
Reply Session::ask(JsonObject request, bool withToken) {
  if (withToken && token_) request.set(p::kAuth, *token_);
  std::string line;
  if (!encodeJson(request, line)) return Reply{"<request could not be encoded>", std::nullopt};
  return send(line + "\n");
}

// Adds neither token nor line feed, which lets checks send broken lines. A token is taken from
// failed answers too, so a caller that must keep the old one has to save it.
Reply Session::send(std::string_view bytes) {
  Reply reply;
  reply.raw = rawExchange(options_.socketPath, bytes, options_.timeoutSeconds).bytes;
  auto doc = decodeJsonObject(reply.raw);
  if (doc) reply.doc = std::move(*doc);
  if (reply.doc) {
    if (auto auth = json::string(reply.object(), p::kAuth)) token_ = std::string(*auth);
  }
  return reply;
}

std::optional<Rec> Session::itemOf(const Reply& reply, std::string& problem) {
  if (!reply.ok()) {
    problem = "answer: " + reply.describe();
    return std::nullopt;
  }
  return readRecord(json::value(reply.object(), p::kItem), problem);
}

// The result of mkdir is ignored because the directory usually exists already; if it cannot be
// made, the host will not find the staged file.
std::string Session::stage(std::string_view contents) {
  ::mkdir(options_.upDirectory.c_str(), 0700);
  std::string path = options_.upDirectory + "/" + makeUuidString() + ".txt";
  // The stream is a temporary, so it is flushed and closed at the end of this statement, before
  // the path can reach the host.
  std::ofstream(path, std::ios::binary) << contents;
  return path;
}

// No contents means a folder, while empty contents still mean a file, of zero bytes.
Reply Session::create(const std::string& parent, const std::string& name, std::optional<std::string_view> contents) {
  JsonObject request{{"op", std::string(p::kCreate)}, {"parent", parent}, {"name", name}, {"folder", !contents}};
  if (contents) request.set(p::kFile, stage(*contents));
  return ask(request);
}

Reply Session::itemRequest(const std::string& id) { return ask({{"op", std::string(p::kItem)}, {"id", id}}); }

std::optional<Rec> Session::lookup(const std::string& id) {
  std::string ignored;
  return itemOf(itemRequest(id), ignored);
}

// The answer names a file rather than carrying the bytes, so this also proves that the path can be
// opened from this process.
std::optional<std::string> Session::fetch(const std::string& id, std::string& problem) {
  auto reply = ask({{"op", std::string(p::kFetch)}, {"id", id}});
  if (!reply.ok()) {
    problem = "fetch: " + reply.describe();
    return std::nullopt;
  }
  auto file = json::string(reply.object(), p::kFile);
  if (!file) {
    problem = "fetch: no string \"file\"";
    return std::nullopt;
  }
  // The record itself is dropped, but a malformed one fails the fetch.
  if (!readRecord(json::value(reply.object(), p::kItem), problem)) {
    problem = "fetch: " + problem;
    return std::nullopt;
  }
  std::ifstream in(std::string(*file), std::ios::binary);
  if (!in) {
    problem = "fetch: cannot read " + std::string(*file);
    return std::nullopt;
  }
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// Starts at page 0 and passes each "next" back as the following page until an answer has none.
// Records are kept in order with their duplicates, which the paging check counts.
std::optional<std::vector<Rec>> Session::listAll(const std::string& id, std::string& problem,
                                                 const std::function<void(int)>& between, int* pages) {
  std::vector<Rec> all;
  std::int64_t page = 0;
  // The bound ends the loop for a host whose "next" never stops.
  for (int n = 1; n <= 10000; ++n) {
    auto reply = ask({{"op", std::string(p::kList)}, {"id", id}, {"page", page}});
    if (!reply.ok()) {
      problem = "list: " + reply.describe();
      return std::nullopt;
    }
    auto items = json::array(reply.object(), p::kItems);
    if (!items) {
      problem = "list: no \"items\" array";
      return std::nullopt;
    }
    for (auto element : *items) {
      auto record = readRecord(element, problem);
      if (!record) {
        problem = "list: " + problem;
        return std::nullopt;
      }
      all.push_back(*record);
    }
    if (pages != nullptr) *pages = n;
    // Looked up untyped first: an absent "next" is the normal end, one of another type is a fault.
    auto nextValue = json::value(reply.object(), p::kNext);
    if (!nextValue) return all;
    auto next = json::integer(reply.object(), p::kNext);
    if (!next) {
      problem = "list: \"next\" is not an integer";
      return std::nullopt;
    }
    page = *next;
    // Runs when the next page is known but not yet requested, so changes made here fall between
    // two pages.
    if (between) between(n);
  }
  problem = "list: more than 10000 pages";
  return std::nullopt;
}

// Only the id of r is used. The base version is separate so that a check can send a stale one, and
// absent fields are left out of the request.
Reply Session::modify(const Rec& r, std::string_view base, std::optional<std::string> name,
                      std::optional<std::string> parent, std::optional<std::string_view> contents) {
  JsonObject request{{"op", std::string(p::kModify)}, {"id", r.id}, {"baseVersion", std::string(base)}};
  if (name) request.set(p::kName, *name);
  if (parent) request.set(p::kParent, *parent);
  if (contents) request.set(p::kFile, stage(*contents));
  return ask(request);
}

Reply Session::remove(const std::string& id, const std::string& base) {
  return ask({{"op", std::string(p::kDelete)}, {"id", id}, {"baseVersion", base}});
}

std::optional<std::string> Session::anchor(std::string& problem) {
  auto reply = ask({{"op", std::string(p::kAnchor)}});
  auto text = reply.ok() ? json::string(reply.object(), p::kAnchor) : std::nullopt;
  if (!text) {
    problem = "anchor: " + (reply.ok() ? std::string("no string \"anchor\"") : reply.describe());
    return std::nullopt;
  }
  return std::string(*text);
}

}  // namespace orvik::host::conformance
