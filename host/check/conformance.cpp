#include "host/check/conformance.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "host/client.h"
#include "platform/uuid.h"
#include "protocol/json.h"
#include "protocol/ops.h"

namespace orvik::host {
namespace {

namespace p = protocol;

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
  [[nodiscard]] bool ok() const {
    if (!doc) return false;
    auto value = json::boolean(object(), p::kOk);
    return value && *value;
  }
  [[nodiscard]] std::string error() const {
    if (!doc) return "<no JSON object: " + raw.substr(0, 200) + ">";
    return std::string(json::string(object(), p::kError).value_or(ok() ? "" : "<no error name>"));
  }
  [[nodiscard]] std::string describe() const { return ok() ? "ok" : error(); }
};

// Reads a record and says what is wrong with it, if anything.
std::optional<Rec> readRecord(std::optional<simdjson::dom::element> value, std::string& problem) {
  if (!value || !value->is_object()) {
    problem = "no record";
    return std::nullopt;
  }
  auto object = value->get_object().value();
  Rec r;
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
      r.size = json::integer(object, p::kSize).value_or(-1);
    } else {
      problem += "\"size\" is not a number; ";
    }
  }
  if (!r.mtime.empty() && (r.mtime.size() < 20 || r.mtime[4] != '-' || r.mtime[10] != 'T')) {
    problem += "\"mtime\" is not an internet date-time; ";
  }
  if (!problem.empty()) return std::nullopt;
  return r;
}

class Checker {
 public:
  explicit Checker(const ConformanceOptions& options) : options_(options) {}

  std::vector<CheckResult> run();

 private:
  // Sends one request object as the extension would (compact, "/" escaped,
  // the token added) and reads the answer.
  Reply ask(JsonObject request, bool withToken = true) {
    if (withToken && token_) request.set(p::kAuth, *token_);
    std::string line;
    if (!encodeJson(request, line)) return Reply{"<request could not be encoded>", std::nullopt};
    return send(line + "\n");
  }
  Reply send(std::string_view bytes) {
    Reply reply;
    reply.raw = rawExchange(options_.socketPath, bytes, options_.timeoutSeconds).bytes;
    auto doc = decodeJsonObject(reply.raw);
    if (doc) reply.doc = std::move(*doc);
    if (reply.doc) {
      if (auto auth = json::string(reply.object(), p::kAuth)) token_ = std::string(*auth);
    }
    return reply;
  }

  void check(std::string name, const std::function<std::string()>& body) {
    std::string problem;
    try {
      problem = body();
    } catch (const std::exception& e) {
      problem = std::string("exception: ") + e.what();
    }
    results_.push_back({std::move(name), problem.empty(), problem});
  }

  std::optional<Rec> itemOf(const Reply& reply, std::string& problem) {
    if (!reply.ok()) {
      problem = "answer: " + reply.describe();
      return std::nullopt;
    }
    return readRecord(json::value(reply.object(), p::kItem), problem);
  }

  std::string stage(std::string_view contents) {
    ::mkdir(options_.upDirectory.c_str(), 0700);
    std::string path = options_.upDirectory + "/" + makeUuidString() + ".txt";
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  Reply create(const std::string& parent, const std::string& name, std::optional<std::string_view> contents) {
    JsonObject request{{"op", std::string(p::kCreate)}, {"parent", parent}, {"name", name}, {"folder", !contents}};
    if (contents) request.set(p::kFile, stage(*contents));
    return ask(request);
  }
  Reply itemRequest(const std::string& id) { return ask({{"op", std::string(p::kItem)}, {"id", id}}); }
  std::optional<Rec> lookup(const std::string& id) {
    std::string ignored;
    return itemOf(itemRequest(id), ignored);
  }
  // The fetched bytes, or nothing with a problem.
  std::optional<std::string> fetch(const std::string& id, std::string& problem) {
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
  // All pages of a listing; between runs after each page but the last.
  std::optional<std::vector<Rec>> listAll(const std::string& id, std::string& problem,
                                          const std::function<void(int)>& between = {}, int* pages = nullptr) {
    std::vector<Rec> all;
    std::int64_t page = 0;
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
      auto nextValue = json::value(reply.object(), p::kNext);
      if (!nextValue) return all;
      auto next = json::integer(reply.object(), p::kNext);
      if (!next) {
        problem = "list: \"next\" is not an integer";
        return std::nullopt;
      }
      page = *next;
      if (between) between(n);
    }
    problem = "list: more than 10000 pages";
    return std::nullopt;
  }
  Reply modify(const Rec& r, std::string_view base, std::optional<std::string> name, std::optional<std::string> parent,
               std::optional<std::string_view> contents) {
    JsonObject request{{"op", std::string(p::kModify)}, {"id", r.id}, {"baseVersion", std::string(base)}};
    if (name) request.set(p::kName, *name);
    if (parent) request.set(p::kParent, *parent);
    if (contents) request.set(p::kFile, stage(*contents));
    return ask(request);
  }
  Reply remove(const std::string& id, const std::string& base) {
    return ask({{"op", std::string(p::kDelete)}, {"id", id}, {"baseVersion", base}});
  }
  std::optional<std::string> anchor(std::string& problem) {
    auto reply = ask({{"op", std::string(p::kAnchor)}});
    auto text = reply.ok() ? json::string(reply.object(), p::kAnchor) : std::nullopt;
    if (!text) {
      problem = "anchor: " + (reply.ok() ? std::string("no string \"anchor\"") : reply.describe());
      return std::nullopt;
    }
    return std::string(*text);
  }
  // An error name expected; "" when the reply carries it.
  static std::string expectError(const Reply& reply, std::string_view name) {
    if (reply.error() == name) return {};
    return "expected \"" + std::string(name) + "\", got " + reply.describe();
  }

  const ConformanceOptions& options_;
  std::optional<std::string> token_;
  std::vector<CheckResult> results_;
};

std::vector<CheckResult> Checker::run() {
  const std::string tag = makeUuidString();

  check("framing: one compact line in, one JSON object line out", [&]() -> std::string {
    auto reply = send("{\"op\":\"anchor\"}\n");
    if (reply.raw.empty()) return "no answer";
    auto lf = reply.raw.find('\n');
    if (lf != std::string::npos && lf + 1 != reply.raw.size()) return "a line feed inside the answer";
    if (!reply.doc) return "the answer is not a JSON object";
    return {};
  });

  check("auth: the first answer carries a token", [&]() -> std::string {
    token_.reset();
    auto reply = ask({{"op", std::string(p::kAnchor)}});
    if (!options_.expectToken) return reply.ok() ? "" : "anchor: " + reply.describe();
    if (!reply.ok()) return "anchor: " + reply.describe();
    auto auth = json::string(reply.object(), p::kAuth);
    if (!auth || auth->empty()) return "no string \"auth\" in the answer";
    return {};
  });

  check("auth: the token is accepted", [&]() -> std::string {
    auto reply = ask({{"op", std::string(p::kAnchor)}});
    return reply.ok() ? "" : reply.describe();
  });

  check("auth: an unknown token gets notAuthenticated", [&]() -> std::string {
    if (!options_.expectToken) return {};
    JsonObject request{{"op", std::string(p::kAnchor)}, {"auth", "forged-" + tag}};
    std::string line;
    (void)encodeJson(request, line);
    auto saved = token_;
    auto reply = send(line + "\n");
    token_ = saved;
    return expectError(reply, p::kNotAuthenticated);
  });

  if (options_.fullStore) {
    check("quota: on a full store a file that does not fit is insufficientQuota", [&]() -> std::string {
      // Larger than any room a full store has left.
      const std::string name = "orvik-host-check-" + tag + ".bin";
      auto problem = expectError(create("", name, std::string(16 << 20, 'q')), p::kInsufficientQuota);
      if (!problem.empty()) return problem;
      std::string listing;
      auto root = listAll("", listing);
      if (!root) return listing;
      for (const auto& r : *root) {
        if (r.name == name) return "the refused file is in the store";
      }
      return {};
    });
    check("quota: a full store still answers listings and anchors", [&]() -> std::string {
      std::string problem;
      if (!anchor(problem)) return problem;
      return listAll("", problem) ? "" : problem;
    });
    return std::move(results_);
  }

  check("framing: escaped slashes are read, and a foreign anchor is syncAnchorExpired", [&]() -> std::string {
    return expectError(ask({{"op", std::string(p::kChanges)}, {"anchor", "not/an/anchor/" + tag}}), p::kSyncAnchorExpired);
  });

  check("framing: connections are served concurrently", [&]() -> std::string {
    IdleConnection waiting(options_.socketPath);
    if (!waiting.connected()) return "cannot connect";
    JsonObject request{{"op", std::string(p::kAnchor)}};
    if (token_) request.set(p::kAuth, *token_);
    std::string line;
    (void)encodeJson(request, line);
    // A host that serves one connection at a time answers only once the
    // waiting one gives up; a few seconds tell the two apart.
    auto meanwhile = rawExchange(options_.socketPath, line + "\n", options_.concurrencySeconds);
    auto decoded = decodeJsonObject(meanwhile.bytes);
    if (!decoded || !json::boolean(decoded->object(), p::kOk).value_or(false)) {
      return "no answer within " + std::to_string(options_.concurrencySeconds) + " s while another connection waits";
    }
    auto late = waiting.exchange(line + "\n", options_.timeoutSeconds);
    if (late.empty() || late.back() != '\n') return "the waiting connection got no answer line";
    return {};
  });

  check("item: the root record", [&]() -> std::string {
    std::string problem;
    auto root = itemOf(itemRequest(""), problem);
    if (!root) return problem;
    if (!root->id.empty() || !root->folder) return "the root must have id \"\" and be a folder";
    auto reply = itemRequest("");
    auto record = json::object(reply.object(), p::kItem);
    if (record && json::value(*record, p::kPolicy) && !json::string(*record, p::kPolicy)) {
      return "\"policy\" is not a string";
    }
    return {};
  });

  Rec work, file, sub;
  const std::string workName = "orvik-host-check-" + tag;
  check("create: a folder in the root", [&]() -> std::string {
    std::string problem;
    auto r = itemOf(create("", workName, std::nullopt), problem);
    if (!r) return problem;
    if (!r->folder || r->name != workName || !r->parent.empty() || r->id.empty()) return "wrong record";
    work = *r;
    return {};
  });

  check("create: a file carried as a staged copy", [&]() -> std::string {
    std::string problem;
    auto r = itemOf(create(work.id, "a.txt", "first contents"), problem);
    if (!r) return problem;
    if (r->folder || r->name != "a.txt" || r->parent != work.id || r->size != 14) return "wrong record";
    file = *r;
    return {};
  });

  check("create: a taken name is filenameCollision", [&]() -> std::string {
    // Other bytes, or a folder where a file is.
    auto problem = expectError(create(work.id, "a.txt", "other contents"), p::kFilenameCollision);
    if (!problem.empty()) return problem;
    return expectError(create(work.id, "a.txt", std::nullopt), p::kFilenameCollision);
  });

  check("create: the same creation again answers the item it made", [&]() -> std::string {
    // The extension sends a creation again when its answer was lost; the
    // second one must not make a second item or fail.
    std::string problem;
    auto again = itemOf(create(work.id, "a.txt", "first contents"), problem);
    if (!again) return "the same file: " + problem;
    if (again->id != file.id || again->version != file.version) return "the same file gave another item";
    auto folder = itemOf(create("", workName, std::nullopt), problem);
    if (!folder) return "the same folder: " + problem;
    if (folder->id != work.id) return "the same folder gave another item";
    auto children = listAll(work.id, problem);
    if (!children) return problem;
    if (children->size() != 1) return "the folder holds " + std::to_string(children->size()) + " items, not 1";
    return {};
  });

  check("item: a known id gives its record, an unknown one noSuchItem", [&]() -> std::string {
    auto r = lookup(file.id);
    if (!r || r->name != "a.txt" || r->version != file.version) return "the file's record differs";
    return expectError(itemRequest("no-such-item-" + tag), p::kNoSuchItem);
  });

  check("fetch: the contents byte for byte, as a file the extension can read", [&]() -> std::string {
    std::string problem;
    auto bytes = fetch(file.id, problem);
    if (!bytes) return problem;
    return *bytes == "first contents" ? "" : "the fetched bytes differ";
  });

  check("modify: rename", [&]() -> std::string {
    std::string problem;
    auto r = itemOf(modify(file, file.version, "b.txt", std::nullopt, std::nullopt), problem);
    if (!r) return problem;
    if (r->id != file.id || r->name != "b.txt") return "not renamed";
    file = *r;
    return {};
  });

  check("modify: move into a folder", [&]() -> std::string {
    std::string problem;
    auto folder = itemOf(create(work.id, "sub", std::nullopt), problem);
    if (!folder) return "create: " + problem;
    sub = *folder;
    auto r = itemOf(modify(file, file.version, std::nullopt, sub.id, std::nullopt), problem);
    if (!r) return problem;
    if (r->parent != sub.id) return "not moved";
    file = *r;
    return {};
  });

  Rec before;
  check("modify: new contents change the version", [&]() -> std::string {
    std::string problem;
    before = file;
    auto r = itemOf(modify(file, file.version, std::nullopt, std::nullopt, "second contents"), problem);
    if (!r) return problem;
    if (r->version == before.version) return "the version did not change";
    if (r->size != 15) return "wrong size";
    file = *r;
    auto bytes = fetch(file.id, problem);
    if (!bytes) return problem;
    return *bytes == "second contents" ? "" : "the fetched bytes differ";
  });

  check("modify: a stale baseVersion loses neither side", [&]() -> std::string {
    (void)modify(file, before.version, std::nullopt, std::nullopt, "stale writer");
    std::string problem;
    auto children = listAll(sub.id, problem);
    if (!children) return problem;
    std::set<std::string> contents;
    for (const auto& child : *children) {
      if (child.folder) continue;
      if (auto bytes = fetch(child.id, problem)) contents.insert(*bytes);
    }
    if (!contents.contains("second contents")) return "the newer contents were lost";
    if (!contents.contains("stale writer")) return "the stale writer's contents were lost";
    if (auto r = lookup(file.id)) file = *r;
    return {};
  });

  check("list: records with their keys and types, \"next\" an integer or absent", [&]() -> std::string {
    std::string problem;
    auto children = listAll(work.id, problem);
    if (!children) return problem;
    for (const auto& child : *children) {
      if (child.parent != work.id) return "a record with the wrong parent";
      if (child.mtime.empty()) return "a record without \"mtime\"";
    }
    if (children->size() != 1 || (*children)[0].id != sub.id) return "the folder should hold exactly \"sub\"";
    return {};
  });

  check("list: paging stays correct while items come and go", [&]() -> std::string {
    std::string problem;
    auto folder = itemOf(create(work.id, "paging", std::nullopt), problem);
    if (!folder) return "create: " + problem;
    std::vector<Rec> made;
    for (int i = 0; i < options_.pagingItems; ++i) {
      auto r = itemOf(create(folder->id, "p" + std::to_string(i), "x"), problem);
      if (!r) return "create: " + problem;
      made.push_back(*r);
    }
    // Between pages, delete from the front and the back and add new items.
    std::set<std::string> deleted;
    std::size_t front = 0;
    std::size_t back = made.size();
    int pages = 0;
    auto all = listAll(
        folder->id, problem,
        [&](int page) {
          if (back <= front + 2) return;
          const Rec& victim = (page % 2 == 0) ? made[front++] : made[--back];
          if (remove(victim.id, victim.version).ok()) deleted.insert(victim.id);
          (void)create(folder->id, "late" + std::to_string(page), "y");
        },
        &pages);
    if (!all) return problem;
    std::multiset<std::string> seen;
    for (const auto& r : *all) seen.insert(r.id);
    for (const auto& r : made) {
      if (!deleted.contains(r.id) && seen.count(r.id) != 1) return "item " + r.name + " listed " + std::to_string(seen.count(r.id)) + " times";
    }
    for (const auto& id : seen) {
      if (seen.count(id) > 1) return "an item listed twice";
    }
    if (pages < 2) return {};  // one page: nothing to disturb, still correct
    return {};
  });

  check("list: \"*\" lists the whole domain", [&]() -> std::string {
    std::string problem;
    auto all = listAll("*", problem);
    if (!all) return problem;
    std::set<std::string> ids;
    for (const auto& r : *all) ids.insert(r.id);
    if (!ids.contains(file.id) || !ids.contains(sub.id) || !ids.contains(work.id)) return "items are missing";
    return {};
  });

  check("anchor and changes: created, updated and deleted items since an anchor", [&]() -> std::string {
    std::string problem;
    auto doomed = itemOf(create(work.id, "doomed", "d"), problem);
    if (!doomed) return "create: " + problem;
    auto a = anchor(problem);
    if (!a) return problem;
    if (a->size() >= 500) return "the anchor is 500 bytes or longer";
    auto fresh = itemOf(create(work.id, "fresh", "f"), problem);
    if (!fresh) return "create: " + problem;
    auto renamed = itemOf(modify(file, file.version, "c.txt", std::nullopt, std::nullopt), problem);
    if (!renamed) return "modify: " + problem;
    file = *renamed;
    if (!remove(doomed->id, doomed->version).ok()) return "delete failed";
    auto reply = ask({{"op", std::string(p::kChanges)}, {"anchor", *a}});
    if (!reply.ok()) return "changes: " + reply.describe();
    auto updated = json::array(reply.object(), p::kUpdated);
    auto deletedIds = json::array(reply.object(), p::kDeleted);
    auto next = json::string(reply.object(), p::kAnchor);
    if (!updated || !deletedIds || !next) return "\"updated\", \"deleted\" or \"anchor\" missing";
    std::set<std::string> up, gone;
    for (auto element : *updated) {
      auto r = readRecord(element, problem);
      if (!r) return "updated: " + problem;
      up.insert(r->id);
    }
    for (auto element : *deletedIds) {
      if (!element.is_string()) return "a deleted id is not a string";
      gone.insert(std::string(element.get_string().value()));
    }
    if (!up.contains(fresh->id) || !up.contains(file.id)) return "an update is missing";
    if (!gone.contains(doomed->id)) return "the deletion is missing";
    if (up.contains(doomed->id)) return "a deleted item is reported as updated";
    // Nothing happened since the new anchor.
    auto again = ask({{"op", std::string(p::kChanges)}, {"anchor", std::string(*next)}});
    if (!again.ok()) return "changes from the new anchor: " + again.describe();
    auto none = json::array(again.object(), p::kUpdated);
    if (none && none->size() != 0) return "changes reported after the newest anchor";
    return {};
  });

  check("delete: the root is deletionRejected", [&]() -> std::string {
    auto root = lookup("");
    return expectError(remove("", root ? root->version : ""), p::kDeletionRejected);
  });

  check("delete: a stale baseVersion is deletionRejected and deletes nothing", [&]() -> std::string {
    auto problem = expectError(remove(file.id, before.version), p::kDeletionRejected);
    if (!problem.empty()) return problem;
    return lookup(file.id) ? "" : "the item is gone";
  });

  check("errors: unknown op, missing and mistyped keys get an error answer", [&]() -> std::string {
    const std::string lines[] = {
        "{\"op\":\"no-such-op\"}\n",
        "{\"op\":\"item\"}\n",
        "{\"op\":\"list\",\"id\":\"\",\"page\":\"zero\"}\n",
        "{\"op\":\"create\",\"parent\":\"\",\"name\":7,\"folder\":true}\n",
        "{\"op\":\"delete\",\"id\":\"" + file.id + "\"}\n",
    };
    for (const auto& line : lines) {
      std::string withAuth = line;
      if (token_) withAuth.insert(1, "\"auth\":\"" + *token_ + "\",");
      auto reply = send(withAuth);
      if (!reply.doc || reply.ok() || reply.error().empty()) return "no error answer for " + line.substr(0, line.size() - 1);
    }
    return lookup(file.id) ? "" : "the item is gone";
  });

  check("errors: malformed JSON gets an error or a close, and the host keeps serving", [&]() -> std::string {
    for (std::string_view line : {"this is not json\n", "{\"op\":\"anchor\"\n", "[1,2]\n"}) {
      auto reply = send(line);
      if (reply.ok()) return "success for " + std::string(line);
    }
    std::string problem;
    return anchor(problem) ? "" : problem;
  });

  check("safety: a file outside the staging directory is refused", [&]() -> std::string {
    std::string outside = options_.upDirectory + "/../outside-" + tag;
    std::ofstream(outside) << "not staged";
    JsonObject request{{"op", std::string(p::kCreate)}, {"parent", work.id}, {"name", std::string("escape")},
                       {"folder", false}, {"file", outside}};
    auto reply = ask(request);
    ::unlink(outside.c_str());
    if (reply.ok()) return "a file outside \"up\" was taken";
    request.set(p::kFile, std::string("/etc/hostname"));
    if (ask(request).ok()) return "/etc/hostname was taken";
    std::string problem;
    auto children = listAll(work.id, problem);
    if (!children) return problem;
    for (const auto& child : *children) {
      if (child.name == "escape") return "the store changed";
    }
    return {};
  });

  check("safety: a request line beyond 1 MiB gets an error or a close", [&]() -> std::string {
    std::string huge = "{\"op\":\"anchor\",\"pad\":\"" + std::string((1 << 20) + 4096, 'x') + "\"}\n";
    auto reply = send(huge);
    if (reply.ok()) return "a request beyond 1 MiB was served";
    std::string problem;
    return anchor(problem) ? "" : "afterwards: " + problem;
  });

  check("delete: a folder with its contents", [&]() -> std::string {
    auto current = lookup(work.id);
    if (!current) return "the check's folder is gone";
    auto reply = remove(work.id, current->version);
    if (!reply.ok()) return "delete: " + reply.describe();
    auto problem = expectError(itemRequest(file.id), p::kNoSuchItem);
    return problem.empty() ? "" : "an item inside the deleted folder: " + problem;
  });

  return std::move(results_);
}

}  // namespace

std::vector<CheckResult> runConformance(const ConformanceOptions& options) {
  Checker checker(options);
  return checker.run();
}

}  // namespace orvik::host
