/*
 * Measures a running host by playing through the life of one folder and one file and comparing the
 * answers with the contract. runConformance makes one Checks object, whose run goes through the
 * opening table and then either the full-store or the contract table. Each check asks through the
 * shared Session, which holds the token, and returns an empty string or the reason for failing.
 * The records work_, file_, sub_ and before_ carry ids and versions from one check to the next, so
 * a check that is moved or left out changes what later ones work with.
 */
#include "host/check/conformance.h"

#include <exception>
#include <fstream>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <unistd.h>
#include <utility>
#include <vector>

#include "host/check/check_session.h"
#include "host/client.h"
#include "platform/uuid.h"
#include "json/json.h"
#include "protocol/ops.h"

namespace orvik::host {
namespace {

namespace p = protocol;
using conformance::expectError;
using conformance::readRecord;
using conformance::Rec;
using conformance::Session;

// The checks, each a named function that gives "" when the host passed it
// and why not otherwise, run in the order of the tables below. Later checks
// work on what earlier ones made (the check's folder, its file, the folder
// it moves into), so the order is part of the check: a table, not a set.
class Checks {
 public:
  // The session keeps a reference to the options, so they must outlive this object.
  explicit Checks(const ConformanceOptions& options)
      : session_(options), tag_(makeUuidString()), workName_("orvik-host-check-" + tag_) {}

  std::vector<CheckResult> run();

 private:
  struct Check {
    const char* name;  // what the result, and so a failure, is reported under
    std::string (Checks::*body)();
  };
  // What every host is checked for first, and what a full store is checked
  // for instead of the rest.
  static const Check kOpening[];
  static const Check kFullStore[];
  // The contract's other checks, inside a folder of their own in the root
  // that the last one deletes.
  static const Check kContract[];

  // Runs each check of a table and adds its result, named after it.
  void runTable(std::span<const Check> table, std::vector<CheckResult>& results);
  [[nodiscard]] const ConformanceOptions& options() const { return session_.options(); }

  std::string framingOneLineEachWay();
  std::string authFirstAnswerCarriesAToken();
  std::string authTheTokenIsAccepted();
  std::string authAnUnknownTokenIsRefused();

  std::string quotaAFileThatDoesNotFit();
  std::string quotaListingsAndAnchorsStillAnswer();

  std::string framingEscapedSlashesAndAForeignAnchor();
  std::string framingConnectionsAreConcurrent();
  std::string itemTheRoot();
  std::string createAFolder();
  std::string createAFile();
  std::string createATakenName();
  std::string createTheSameAgain();
  std::string itemKnownAndUnknown();
  std::string fetchTheContents();
  std::string modifyRename();
  std::string modifyMove();
  std::string modifyNewContents();
  std::string modifyStaleBaseVersion();
  std::string listRecords();
  std::string listPagingWhileItemsComeAndGo();
  std::string listTheWholeDomain();
  std::string anchorAndChanges();
  std::string deleteTheRoot();
  std::string deleteStaleBaseVersion();
  std::string errorsBadRequests();
  std::string errorsMalformedJson();
  std::string safetyOutsideTheStagingDirectory();
  std::string safetyAHugeLine();
  std::string deleteAFolder();

  // One session for all checks: the token it learns in the opening table is sent by the later
  // ones.
  Session session_;
  // Tells this run's names and forged values from any other's.
  const std::string tag_;
  // Built from tag_, so it must stay declared after it: members are initialised in the order of
  // declaration.
  const std::string workName_;
  // What the checks carry from one to the next.
  Rec work_;    // the check's folder
  // Its version is the base of the next modification, so each check that changes the file has to
  // store the new record here.
  Rec file_;    // its file, as the latest check left it
  // Set by modifyMove, and later the place where the two sides of the stale write are looked for.
  Rec sub_;     // the folder the file moved into
  // Its version is outdated once the new contents are in, which makes it the stale base for both a
  // modification and a deletion.
  Rec before_;  // the file before its new contents
};

// The second entry obtains the token that the third one proves, so these run first and in this
// order.
const Checks::Check Checks::kOpening[] = {
    {"framing: one compact line in, one JSON object line out", &Checks::framingOneLineEachWay},
    {"auth: the first answer carries a token", &Checks::authFirstAnswerCarriesAToken},
    {"auth: the token is accepted", &Checks::authTheTokenIsAccepted},
    {"auth: an unknown token gets notAuthenticated", &Checks::authAnUnknownTokenIsRefused},
};

// These use the root only, since the check's own folder is never made on this path.
const Checks::Check Checks::kFullStore[] = {
    {"quota: on a full store a file that does not fit is insufficientQuota", &Checks::quotaAFileThatDoesNotFit},
    {"quota: a full store still answers listings and anchors", &Checks::quotaListingsAndAnchorsStillAnswer},
};

// createAFolder, createAFile, modifyMove and modifyNewContents fill the records the other entries
// read. A new check has to stand after the one that makes what it needs, and before deleteAFolder.
const Checks::Check Checks::kContract[] = {
    {"framing: escaped slashes are read, and a foreign anchor is syncAnchorExpired",
     &Checks::framingEscapedSlashesAndAForeignAnchor},
    {"framing: connections are served concurrently", &Checks::framingConnectionsAreConcurrent},
    {"item: the root record", &Checks::itemTheRoot},
    {"create: a folder in the root", &Checks::createAFolder},
    {"create: a file carried as a staged copy", &Checks::createAFile},
    {"create: a taken name is filenameCollision", &Checks::createATakenName},
    {"create: the same creation again answers the item it made", &Checks::createTheSameAgain},
    {"item: a known id gives its record, an unknown one noSuchItem", &Checks::itemKnownAndUnknown},
    {"fetch: the contents byte for byte, as a file the extension can read", &Checks::fetchTheContents},
    {"modify: rename", &Checks::modifyRename},
    {"modify: move into a folder", &Checks::modifyMove},
    {"modify: new contents change the version", &Checks::modifyNewContents},
    {"modify: a stale baseVersion loses neither side", &Checks::modifyStaleBaseVersion},
    {"list: records with their keys and types, \"next\" an integer or absent", &Checks::listRecords},
    {"list: paging stays correct while items come and go", &Checks::listPagingWhileItemsComeAndGo},
    {"list: \"*\" lists the whole domain", &Checks::listTheWholeDomain},
    {"anchor and changes: created, updated and deleted items since an anchor", &Checks::anchorAndChanges},
    {"delete: the root is deletionRejected", &Checks::deleteTheRoot},
    {"delete: a stale baseVersion is deletionRejected and deletes nothing", &Checks::deleteStaleBaseVersion},
    {"errors: unknown op, missing and mistyped keys get an error answer", &Checks::errorsBadRequests},
    {"errors: malformed JSON gets an error or a close, and the host keeps serving", &Checks::errorsMalformedJson},
    {"safety: a file outside the staging directory is refused", &Checks::safetyOutsideTheStagingDirectory},
    {"safety: a request line beyond 1 MiB gets an error or a close", &Checks::safetyAHugeLine},
    {"delete: a folder with its contents", &Checks::deleteAFolder},
};

std::vector<CheckResult> Checks::run() {
  std::vector<CheckResult> results;
  runTable(kOpening, results);
  // A full store makes nothing: none of the contract's other checks could
  // pass there, and what it must still answer is checked instead.
  runTable(options().fullStore ? std::span<const Check>(kFullStore) : std::span<const Check>(kContract), results);
  return results;
}

// A failure does not stop the table: the following checks still run, on whatever the records hold
// by then. An exception counts as the failure of the check that threw it.
void Checks::runTable(std::span<const Check> table, std::vector<CheckResult>& results) {
  for (const Check& check : table) {
    std::string problem;
    try {
      problem = (this->*check.body)();
    } catch (const std::exception& e) {
      problem = std::string("exception: ") + e.what();
    }
    // An empty text is what marks a pass, so a check that fails must return some words.
    results.push_back({check.name, problem.empty(), problem});
  }
}

// Sent without a token, so an error object is a valid answer here too; only the framing is judged.
std::string Checks::framingOneLineEachWay() {
  auto reply = session_.send("{\"op\":\"anchor\"}\n");
  if (reply.raw.empty()) return "no answer";
  auto lf = reply.raw.find('\n');
  // A line feed is accepted only as the last byte: in "{}\n" it is at 2 and the size is 3.
  if (lf != std::string::npos && lf + 1 != reply.raw.size()) return "a line feed inside the answer";
  if (!reply.doc) return "the answer is not a JSON object";
  return {};
}

std::string Checks::authFirstAnswerCarriesAToken() {
  // Forgets the token so that the request goes out without one, as from a client that has never
  // connected. The session then picks the new token out of the answer.
  session_.token().reset();
  auto reply = session_.ask({{"op", std::string(p::kAnchor)}});
  // A host run without authentication only has to answer; whether it sends a token is not looked
  // at.
  if (!options().expectToken) return reply.ok() ? "" : "anchor: " + reply.describe();
  if (!reply.ok()) return "anchor: " + reply.describe();
  auto auth = json::string(reply.object(), p::kAuth);
  if (!auth || auth->empty()) return "no string \"auth\" in the answer";
  return {};
}

// Relies on the check before it: ask adds the token that its answer brought.
std::string Checks::authTheTokenIsAccepted() {
  auto reply = session_.ask({{"op", std::string(p::kAnchor)}});
  return reply.ok() ? "" : reply.describe();
}

std::string Checks::authAnUnknownTokenIsRefused() {
  if (!options().expectToken) return {};
  // Encoded here and passed to send, because ask would replace the forged value with the real
  // token.
  JsonObject request{{"op", std::string(p::kAnchor)}, {"auth", "forged-" + tag_}};
  std::string line;
  (void)encodeJson(request, line);
  // An answer that carries "auth" replaces the session's token, so it is put back for the checks
  // that follow.
  auto saved = session_.token();
  auto reply = session_.send(line + "\n");
  session_.token() = saved;
  return expectError(reply, p::kNotAuthenticated);
}

// The file has 16 << 20 = 16777216 bytes. Besides the error name, the root listing is searched,
// since a refused creation must not leave an item behind.
std::string Checks::quotaAFileThatDoesNotFit() {
  // Larger than any room a full store has left.
  const std::string name = "orvik-host-check-" + tag_ + ".bin";
  auto problem = expectError(session_.create("", name, std::string(16 << 20, 'q')), p::kInsufficientQuota);
  if (!problem.empty()) return problem;
  std::string listing;
  auto root = session_.listAll("", listing);
  if (!root) return listing;
  for (const auto& r : *root) {
    if (r.name == name) return "the refused file is in the store";
  }
  return {};
}

// Reads every page of the root, so a host that fails only on a later page is caught too.
std::string Checks::quotaListingsAndAnchorsStillAnswer() {
  std::string problem;
  if (!session_.anchor(problem)) return problem;
  return session_.listAll("", problem) ? "" : problem;
}

// The slashes in the anchor leave the encoder escaped, so the host must undo the escape and then
// recognise that the anchor is not one of its own.
std::string Checks::framingEscapedSlashesAndAForeignAnchor() {
  return expectError(session_.ask({{"op", std::string(p::kChanges)}, {"anchor", "not/an/anchor/" + tag_}}),
                     p::kSyncAnchorExpired);
}

std::string Checks::framingConnectionsAreConcurrent() {
  // Opened before the second exchange and silent until that is over, so it occupies a host that
  // serves connections in turn.
  IdleConnection waiting(options().socketPath);
  if (!waiting.connected()) return "cannot connect";
  // Built by hand because ask would wait for the general timeout instead of concurrencySeconds.
  JsonObject request{{"op", std::string(p::kAnchor)}};
  if (session_.token()) request.set(p::kAuth, *session_.token());
  std::string line;
  (void)encodeJson(request, line);
  // A host that serves one connection at a time answers only once the
  // waiting one gives up; a few seconds tell the two apart.
  auto meanwhile = rawExchange(options().socketPath, line + "\n", options().concurrencySeconds);
  auto decoded = decodeJsonObject(meanwhile.bytes);
  if (!decoded || !json::boolean(decoded->object(), p::kOk).value_or(false)) {
    return "no answer within " + std::to_string(options().concurrencySeconds) + " s while another connection waits";
  }
  // The first connection must have survived the wait. Here only a complete line is required, not
  // its content.
  auto late = waiting.exchange(line + "\n", options().timeoutSeconds);
  if (late.empty() || late.back() != '\n') return "the waiting connection got no answer line";
  return {};
}

std::string Checks::itemTheRoot() {
  std::string problem;
  auto root = session_.itemOf(session_.itemRequest(""), problem);
  if (!root) return problem;
  if (!root->id.empty() || !root->folder) return "the root must have id \"\" and be a folder";
  // Asked again for the raw object, because a Rec does not keep "policy". The key may be absent;
  // only a value that is not a string fails.
  auto reply = session_.itemRequest("");
  auto record = json::object(reply.object(), p::kItem);
  if (record && json::value(*record, p::kPolicy) && !json::string(*record, p::kPolicy)) {
    return "\"policy\" is not a string";
  }
  return {};
}

std::string Checks::createAFolder() {
  std::string problem;
  auto r = session_.itemOf(session_.create("", workName_, std::nullopt), problem);
  if (!r) return problem;
  // An empty id is refused because it stands for the root. The record is stored only after it has
  // passed.
  if (!r->folder || r->name != workName_ || !r->parent.empty() || r->id.empty()) return "wrong record";
  work_ = *r;
  return {};
}

std::string Checks::createAFile() {
  std::string problem;
  auto r = session_.itemOf(session_.create(work_.id, "a.txt", "first contents"), problem);
  if (!r) return problem;
  // "first contents" is 14 bytes long, so a wrong count shows up here.
  if (r->folder || r->name != "a.txt" || r->parent != work_.id || r->size != 14) return "wrong record";
  file_ = *r;
  return {};
}

// The bytes must differ from the first creation: the same name with the same bytes is a repeated
// request, which createTheSameAgain expects to succeed.
std::string Checks::createATakenName() {
  // Other bytes, or a folder where a file is.
  auto problem = expectError(session_.create(work_.id, "a.txt", "other contents"), p::kFilenameCollision);
  if (!problem.empty()) return problem;
  return expectError(session_.create(work_.id, "a.txt", std::nullopt), p::kFilenameCollision);
}

std::string Checks::createTheSameAgain() {
  // The extension sends a creation again when its answer was lost; the
  // second one must not make a second item or fail.
  std::string problem;
  auto again = session_.itemOf(session_.create(work_.id, "a.txt", "first contents"), problem);
  if (!again) return "the same file: " + problem;
  // An equal version shows that the repeated request did not write the item anew.
  if (again->id != file_.id || again->version != file_.version) return "the same file gave another item";
  auto folder = session_.itemOf(session_.create("", workName_, std::nullopt), problem);
  if (!folder) return "the same folder: " + problem;
  // Only the id is compared, because a.txt was made inside after work_ was read and the folder's
  // version may have changed.
  if (folder->id != work_.id) return "the same folder gave another item";
  auto children = session_.listAll(work_.id, problem);
  if (!children) return problem;
  // Listing the folder catches a second a.txt that the answer itself would not reveal.
  if (children->size() != 1) return "the folder holds " + std::to_string(children->size()) + " items, not 1";
  return {};
}

// Must run before the file is renamed. The version has to be the one from its creation, as nothing
// has changed the file since.
std::string Checks::itemKnownAndUnknown() {
  auto r = session_.lookup(file_.id);
  if (!r || r->name != "a.txt" || r->version != file_.version) return "the file's record differs";
  return expectError(session_.itemRequest("no-such-item-" + tag_), p::kNoSuchItem);
}

std::string Checks::fetchTheContents() {
  std::string problem;
  auto bytes = session_.fetch(file_.id, problem);
  if (!bytes) return problem;
  // Compares the whole text, so a file that is cut short or has bytes added fails.
  return *bytes == "first contents" ? "" : "the fetched bytes differ";
}

std::string Checks::modifyRename() {
  std::string problem;
  // Parent and contents are left out of the request; the id must stay the same, since a rename is
  // not a new item.
  auto r = session_.itemOf(session_.modify(file_, file_.version, "b.txt", std::nullopt, std::nullopt), problem);
  if (!r) return problem;
  if (r->id != file_.id || r->name != "b.txt") return "not renamed";
  // The rename may give a new version, and the next check uses the stored one as its base.
  file_ = *r;
  return {};
}

std::string Checks::modifyMove() {
  std::string problem;
  auto folder = session_.itemOf(session_.create(work_.id, "sub", std::nullopt), problem);
  if (!folder) return "create: " + problem;
  // Stored before the move is tried, so the checks that need the folder have it even if the move
  // fails.
  sub_ = *folder;
  auto r = session_.itemOf(session_.modify(file_, file_.version, std::nullopt, sub_.id, std::nullopt), problem);
  if (!r) return problem;
  if (r->parent != sub_.id) return "not moved";
  file_ = *r;
  return {};
}

std::string Checks::modifyNewContents() {
  std::string problem;
  // Copied before the request, while file_ still holds the version that is about to become stale.
  before_ = file_;
  auto r =
      session_.itemOf(session_.modify(file_, file_.version, std::nullopt, std::nullopt, "second contents"), problem);
  if (!r) return problem;
  // Without a new version the host could not tell the stale writer of the next check from a
  // current one.
  if (r->version == before_.version) return "the version did not change";
  // "second contents" has 15 bytes, one more than the first text.
  if (r->size != 15) return "wrong size";
  file_ = *r;
  auto bytes = session_.fetch(file_.id, problem);
  if (!bytes) return problem;
  return *bytes == "second contents" ? "" : "the fetched bytes differ";
}

// The answer is ignored because the contract leaves open how both texts are kept, whether in the
// file or in another item beside it. What counts is that both can be fetched from sub_ afterwards.
std::string Checks::modifyStaleBaseVersion() {
  (void)session_.modify(file_, before_.version, std::nullopt, std::nullopt, "stale writer");
  std::string problem;
  auto children = session_.listAll(sub_.id, problem);
  if (!children) return problem;
  // Collects texts rather than names or ids, so it does not matter which item holds which side.
  std::set<std::string> contents;
  for (const auto& child : *children) {
    if (child.folder) continue;
    if (auto bytes = session_.fetch(child.id, problem)) contents.insert(*bytes);
  }
  if (!contents.contains("second contents")) return "the newer contents were lost";
  if (!contents.contains("stale writer")) return "the stale writer's contents were lost";
  // The stale write may have changed the file's version, and later checks need the current one. If
  // the lookup fails, the old record stays.
  if (auto r = session_.lookup(file_.id)) file_ = *r;
  return {};
}

// By now the file has moved into "sub", so that is the only child left. This must run before the
// checks that add "paging", "fresh" and others to the same folder.
std::string Checks::listRecords() {
  std::string problem;
  auto children = session_.listAll(work_.id, problem);
  if (!children) return problem;
  for (const auto& child : *children) {
    if (child.parent != work_.id) return "a record with the wrong parent";
    if (child.mtime.empty()) return "a record without \"mtime\"";
  }
  if (children->size() != 1 || (*children)[0].id != sub_.id) return "the folder should hold exactly \"sub\"";
  return {};
}

// Makes pagingItems files, then deletes and adds some while the listing is under way. A host that
// pages by plain position would skip or repeat items, because each deletion near the front shifts
// those behind it.
std::string Checks::listPagingWhileItemsComeAndGo() {
  std::string problem;
  auto folder = session_.itemOf(session_.create(work_.id, "paging", std::nullopt), problem);
  if (!folder) return "create: " + problem;
  std::vector<Rec> made;
  for (int i = 0; i < options().pagingItems; ++i) {
    auto r = session_.itemOf(session_.create(folder->id, "p" + std::to_string(i), "x"), problem);
    if (!r) return "create: " + problem;
    made.push_back(*r);
  }
  // Between pages, delete from the front and the back and add new items.
  std::set<std::string> deleted;
  std::size_t front = 0;
  // front and back enclose the items not yet chosen for deletion: made[front] up to made[back -
  // 1].
  std::size_t back = made.size();
  int pages = 0;
  auto all = session_.listAll(
      folder->id, problem,
      [&](int page) {
        // Stops once two or fewer are left, so some of the original items remain to be counted.
        // With three made, page 1 deletes the last one and no more follow.
        if (back <= front + 2) return;
        // Page 1 takes the last item, page 2 the first, and so on in turn. The vector is not
        // changed during the listing, so the reference stays valid.
        const Rec& victim = (page % 2 == 0) ? made[front++] : made[--back];
        // Only a confirmed deletion excuses an item; if the host refused it, the item must still
        // be listed once.
        if (session_.remove(victim.id, victim.version).ok()) deleted.insert(victim.id);
        (void)session_.create(folder->id, "late" + std::to_string(page), "y");
      },
      &pages);
  if (!all) return problem;
  // A multiset, since a plain set would hide an item that was listed twice.
  std::multiset<std::string> seen;
  for (const auto& r : *all) seen.insert(r.id);
  for (const auto& r : made) {
    // Items that were never deleted must appear exactly once. A deleted one may be present or not,
    // depending on whether its page had been sent already.
    if (!deleted.contains(r.id) && seen.count(r.id) != 1) {
      return "item " + r.name + " listed " + std::to_string(seen.count(r.id)) + " times";
    }
  }
  for (const auto& id : seen) {
    // Covers the late and the deleted items as well: they may be missing, but not repeated.
    if (seen.count(id) > 1) return "an item listed twice";
  }
  if (pages < 2) return {};  // one page: nothing to disturb, still correct
  return {};
}

// Looks for three levels: the check's folder in the root, "sub" in it and the file in that. Other
// items are ignored, as the store may hold more than this run made.
std::string Checks::listTheWholeDomain() {
  std::string problem;
  auto all = session_.listAll("*", problem);
  if (!all) return problem;
  std::set<std::string> ids;
  for (const auto& r : *all) ids.insert(r.id);
  if (!ids.contains(file_.id) || !ids.contains(sub_.id) || !ids.contains(work_.id)) return "items are missing";
  return {};
}

// "doomed" exists before the anchor and is deleted after it, "fresh" is made after it and the file
// is renamed after it. That gives one deletion, one creation and one update for the host to
// report.
std::string Checks::anchorAndChanges() {
  std::string problem;
  auto doomed = session_.itemOf(session_.create(work_.id, "doomed", "d"), problem);
  if (!doomed) return "create: " + problem;
  auto a = session_.anchor(problem);
  if (!a) return problem;
  // 499 bytes still pass.
  if (a->size() >= 500) return "the anchor is 500 bytes or longer";
  auto fresh = session_.itemOf(session_.create(work_.id, "fresh", "f"), problem);
  if (!fresh) return "create: " + problem;
  auto renamed = session_.itemOf(session_.modify(file_, file_.version, "c.txt", std::nullopt, std::nullopt), problem);
  if (!renamed) return "modify: " + problem;
  // Stored at once, because later checks use this version and must have it even if the rest of
  // this one fails.
  file_ = *renamed;
  if (!session_.remove(doomed->id, doomed->version).ok()) return "delete failed";
  auto reply = session_.ask({{"op", std::string(p::kChanges)}, {"anchor", *a}});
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
  if (!up.contains(fresh->id) || !up.contains(file_.id)) return "an update is missing";
  if (!gone.contains(doomed->id)) return "the deletion is missing";
  // Being listed among the deleted ids is not enough: the same item must not also come as an
  // update, which would bring it back.
  if (up.contains(doomed->id)) return "a deleted item is reported as updated";
  // Nothing happened since the new anchor.
  auto again = session_.ask({{"op", std::string(p::kChanges)}, {"anchor", std::string(*next)}});
  if (!again.ok()) return "changes from the new anchor: " + again.describe();
  auto none = json::array(again.object(), p::kUpdated);
  // An absent "updated" passes like an empty one. Anything in it means that the new anchor does
  // not cover the changes just reported.
  if (none && none->size() != 0) return "changes reported after the newest anchor";
  return {};
}

std::string Checks::deleteTheRoot() {
  // Uses the root's current version, so that the rejection is about the root and not about a stale
  // base.
  auto root = session_.lookup("");
  return expectError(session_.remove("", root ? root->version : ""), p::kDeletionRejected);
}

std::string Checks::deleteStaleBaseVersion() {
  // before_ was read before the new contents, so its version is no longer the file's.
  auto problem = expectError(session_.remove(file_.id, before_.version), p::kDeletionRejected);
  if (!problem.empty()) return problem;
  // A host could answer with the right error and still have deleted the file, so it is looked up
  // again.
  return session_.lookup(file_.id) ? "" : "the item is gone";
}

// The lines cover an unknown op, a missing id, a page and a name of the wrong type, and a deletion
// without its base version. A close without an answer fails here, unlike for malformed JSON.
std::string Checks::errorsBadRequests() {
  const std::string lines[] = {
      "{\"op\":\"no-such-op\"}\n",
      "{\"op\":\"item\"}\n",
      "{\"op\":\"list\",\"id\":\"\",\"page\":\"zero\"}\n",
      "{\"op\":\"create\",\"parent\":\"\",\"name\":7,\"folder\":true}\n",
      "{\"op\":\"delete\",\"id\":\"" + file_.id + "\"}\n",
  };
  for (const auto& line : lines) {
    std::string withAuth = line;
    // Position 1 is just behind the opening brace, so {"op":... becomes {"auth":"...","op":... and
    // the error cannot be about a missing token.
    if (session_.token()) withAuth.insert(1, "\"auth\":\"" + *session_.token() + "\",");
    auto reply = session_.send(withAuth);
    if (!reply.doc || reply.ok() || reply.error().empty()) {
      return "no error answer for " + line.substr(0, line.size() - 1);
    }
  }
  // The last line named the real file, which must have survived a deletion without "baseVersion".
  return session_.lookup(file_.id) ? "" : "the item is gone";
}

// Plain text, an object without its closing brace, and valid JSON that is not an object. An empty
// answer passes, since a reply without a document is not ok; the anchor request afterwards shows
// that the host is still serving.
std::string Checks::errorsMalformedJson() {
  for (std::string_view line : {"this is not json\n", "{\"op\":\"anchor\"\n", "[1,2]\n"}) {
    auto reply = session_.send(line);
    if (reply.ok()) return "success for " + std::string(line);
  }
  std::string problem;
  return session_.anchor(problem) ? "" : problem;
}

std::string Checks::safetyOutsideTheStagingDirectory() {
  // Begins with the staging directory but leaves it through "..": with "/x/up" the file is
  // "/x/outside-" and the tag. A host that compares only the beginning of the path would accept
  // it.
  std::string outside = options().upDirectory + "/../outside-" + tag_;
  // The file really exists, so a refusal is not merely due to a missing file. It relies on an
  // earlier check having staged something, as the directory must exist for ".." to resolve.
  std::ofstream(outside) << "not staged";
  JsonObject request{{"op", std::string(p::kCreate)}, {"parent", work_.id}, {"name", std::string("escape")},
                     {"folder", false}, {"file", outside}};
  auto reply = session_.ask(request);
  ::unlink(outside.c_str());
  if (reply.ok()) return "a file outside \"up\" was taken";
  // The second try is a path with no relation to the staging directory. The request can be reused
  // because ask works on a copy.
  request.set(p::kFile, std::string("/etc/hostname"));
  if (session_.ask(request).ok()) return "/etc/hostname was taken";
  std::string problem;
  auto children = session_.listAll(work_.id, problem);
  if (!children) return problem;
  for (const auto& child : *children) {
    // A refusal must also leave no item behind under the requested name.
    if (child.name == "escape") return "the store changed";
  }
  return {};
}

std::string Checks::safetyAHugeLine() {
  // The padding alone is 1048576 + 4096 = 1052672 bytes, so the line is over the limit whatever
  // the keys around it add.
  std::string huge = "{\"op\":\"anchor\",\"pad\":\"" + std::string((1 << 20) + 4096, 'x') + "\"}\n";
  auto reply = session_.send(huge);
  if (reply.ok()) return "a request beyond 1 MiB was served";
  std::string problem;
  // A close is an accepted reply to the long line, so only this second request shows whether the
  // host survived it.
  return session_.anchor(problem) ? "" : "afterwards: " + problem;
}

std::string Checks::deleteAFolder() {
  // Items have been added to the folder since work_ was stored, so its version is read again; a
  // stale base would be rejected.
  auto current = session_.lookup(work_.id);
  if (!current) return "the check's folder is gone";
  auto reply = session_.remove(work_.id, current->version);
  if (!reply.ok()) return "delete: " + reply.describe();
  // The file lies in "sub" inside the folder, so its absence shows that the deletion went down
  // more than one level.
  auto problem = expectError(session_.itemRequest(file_.id), p::kNoSuchItem);
  return problem.empty() ? "" : "an item inside the deleted folder: " + problem;
}

}  // namespace

// Each call has a new Checks object and thus a new tag, so a repeated run does not meet the names
// left by an earlier one.
std::vector<CheckResult> runConformance(const ConformanceOptions& options) {
  Checks checks(options);
  return checks.run();
}

}  // namespace orvik::host
