/*
 * Answers lookups, page listings, change queries and content copies from the store's database. Ids
 * are parsed to rows before the lock is taken, so a malformed one is refused without waiting; the
 * queries then run under the store's mutex. Where a DurableRead is used it is declared ahead of
 * the lock, so it is destroyed after the mutex has been let go. anchor() and changes() share one
 * text form around the journal position "seq", which mutations advance.
 */
#include "host/store/reads.h"

#include <cerrno>
#include <fcntl.h>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "host/wire/request.h"
#include "host/store/errors.h"
#include "platform/posix/file_copy.h"
#include "platform/posix/sqlite_database.h"
#include "platform/uuid.h"
#include "protocol/ops.h"

namespace orvik::host::store_internal {

using sqlite::Statement;
using sqlite::Transaction;

namespace {

// An anchor is this prefix, the store's epoch, a dot and a journal position. changes() compares
// the prefix exactly, so altering it makes anchors already given out expire.
constexpr std::string_view kAnchorPrefix = "orvik1.";

}  // namespace

// Built without the lock or a query, so Mutations::modify can call it before locking. The version
// can stay "0" because modify refuses changes to the root.
Record Reads::root() {
  Record record;
  record.name = "Orvik";
  record.folder = true;
  record.mtimeNs = store_.createdNs;
  record.version = "0";
  return record;
}

Result<Record> Reads::item(std::string_view id) {
  auto row = parseId(id);
  if (!row) return std::unexpected(noSuchItem());
  if (*row == kRootRow) return root();
  DurableRead durable{commit_};
  auto lock = intake_.lockScanned();
  auto record = store_.queries().record(*row);
  if (!record) return std::unexpected(noSuchItem());
  return *record;
}

Result<std::string> Reads::pathOf(std::string_view id) {
  auto row = parseId(id);
  if (!row) return std::unexpected(noSuchItem());
  auto lock = intake_.lockScanned();
  Db db = store_.queries();
  auto path = db.pathOf(*row);
  if (!path) return std::unexpected(noSuchItem());
  return db.absolute(*path);
}

Result<Store::Page> Reads::list(std::string_view id, std::int64_t page) {
  if (page < 0) return std::unexpected(cannotSynchronize("no such page"));
  const bool everything = id == protocol::kWorkingSetId;
  // The working set is not a row of its own: kRootRow just gets it past the check below and is not
  // bound to its query.
  std::optional<std::int64_t> row = everything ? std::optional<std::int64_t>(kRootRow) : parseId(id);
  if (!row) return std::unexpected(noSuchItem());
  DurableRead durable{commit_};
  auto lock = intake_.lockScanned();
  Db db = store_.queries();
  if (!everything && !db.isFolder(*row)) return std::unexpected(noSuchItem());
  const std::int64_t pageSize = store_.options.pageSize;
  Statement s(*store_.db, everything ? kListEverything : kListFolder);
  if (everything) {
    s.bind(1, page).bind(2, pageSize + 1);
  } else {
    s.bind(1, *row).bind(2, page).bind(3, pageSize + 1);
  }
  Store::Page result;
  std::int64_t last = 0;
  while (s.step("query").value_or(false)) {
    // One row more than a page is asked for, to learn whether another page follows. With a page
    // size of 2 and rows 5, 8 and 9, row 9 is read but not returned, and next becomes 8, the last
    // row given.
    if (static_cast<std::int64_t>(result.items.size()) == pageSize) {
      result.next = last;
      break;
    }
    last = s.integer(0);
    result.items.push_back(recordFrom(s));
  }
  return result;
}

std::string Reads::listPlan(bool everything) {
  std::lock_guard lock(store_.mutex);
  const std::string sql = std::string("EXPLAIN QUERY PLAN ") + (everything ? kListEverything : kListFolder);
  // The parameters stay unbound, since explaining a query does not run it. Column 3 of each result
  // row is SQLite's readable detail text.
  Statement s(*store_.db, sql);
  std::string plan;
  while (s.step("explain").value_or(false)) {
    if (!plan.empty()) plan += "; ";
    plan += s.text(3);
  }
  return plan;
}

std::string Reads::anchor() {
  DurableRead durable{commit_};
  auto lock = intake_.lockScanned();
  return std::string(kAnchorPrefix) + store_.epoch + "." + std::to_string(store_.queries().meta("seq"));
}

Result<Store::Changes> Reads::changes(std::string_view anchor) {
  auto expired = [] { return std::unexpected(hostError(protocol::kSyncAnchorExpired)); };
  std::string prefix = std::string(kAnchorPrefix) + store_.epoch + ".";
  if (!anchor.starts_with(prefix)) return expired();
  std::string_view digits = anchor.substr(prefix.size());
  // At most 18 digits keep the sum below the 64-bit limit, so the loop cannot overflow. Refusing
  // leading zeros leaves each position one spelling: "42" passes, "042" expires.
  if (digits.empty() || digits.size() > 18 || (digits.size() > 1 && digits[0] == '0')) return expired();
  std::int64_t position = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return expired();
    position = position * 10 + (c - '0');
  }
  DurableRead durable{commit_};
  auto lock = intake_.lockScanned();
  Db db = store_.queries();
  // One read transaction: the anchor answered is exactly the state reported.
  Transaction read(*store_.db, sqlite::TransactionKind::kDeferred);
  if (!read.begun()) return std::unexpected(read.begun().error());
  const std::int64_t current = db.meta("seq");
  // A position equal to the floor or to the current one is still good; the latter simply yields no
  // changes. One beyond the current position cannot have come from this journal state.
  if (position < db.meta("floor") || position > current) return expired();
  {
    // Counted before any record is collected, so an oversized answer costs no memory. Exactly
    // maxChanges is still answered; one more expires the anchor.
    Statement count(*store_.db, "SELECT (SELECT count(*) FROM items WHERE seq > ?1) + (SELECT count(*) FROM tombstones WHERE seq > ?1)");
    count.bind(1, position);
    if (count.step("query").value_or(false) && count.integer(0) > store_.options.maxChanges) return expired();
  }
  Store::Changes changes;
  {
    Statement s(*store_.db, "SELECT row, parent, name, folder, size, mtime, version FROM items WHERE seq > ? ORDER BY seq, row");
    s.bind(1, position);
    while (s.step("query").value_or(false)) changes.updated.push_back(recordFrom(s));
  }
  {
    Statement s(*store_.db, "SELECT row FROM tombstones WHERE seq > ? ORDER BY seq, row");
    s.bind(1, position);
    while (s.step("query").value_or(false)) changes.deleted.push_back(idOf(s.integer(0)));
  }
  changes.anchor = std::string(kAnchorPrefix) + store_.epoch + "." + std::to_string(current);
  return changes;
}

Result<Store::Fetched> Reads::fetch(std::string_view id, const std::string& directory) {
  auto row = parseId(id);
  if (!row) return std::unexpected(noSuchItem());
  if (*row == kRootRow) return std::unexpected(cannotSynchronize("a folder has no contents to fetch"));
  Record record;
  Descriptor in;
  {
    // The descriptor is taken with the record, so the bytes copied are those
    // the record describes even when new contents replace the file meanwhile.
    DurableRead durable{commit_};
    auto lock = intake_.lockScanned();
    Db db = store_.queries();
    auto found = db.record(*row);
    if (!found) return std::unexpected(noSuchItem());
    if (found->folder) return std::unexpected(cannotSynchronize("a folder has no contents to fetch"));
    auto path = db.pathOf(*row);
    if (!path) return std::unexpected(noSuchItem());
    in = steps_.openContents(*path);
    if (!in.valid()) return std::unexpected(cannotSynchronize("the contents cannot be read"));
    record = std::move(*found);
  }
  // The mutex is free from here on, so a long copy does not hold up other requests. A directory
  // that already exists is fine.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(cannotSynchronize("cannot make " + directory));
  }
  std::string path = directory + "/" + makeUuidString();
  auto dot = record.name.find_last_of('.');
  // The copy keeps the item's extension after its random name: "a.txt" ends in ".txt", while
  // ".profile" and "notes." add nothing.
  if (dot != std::string::npos && dot != 0 && dot + 1 < record.name.size()) path += record.name.substr(dot);
  Descriptor out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!out.valid()) return std::unexpected(diskError(errno, "cannot write " + path));
  if (auto copied = copyFileBytes(in.get(), out.get(), record.name); !copied) {
    ::unlink(path.c_str());
    return std::unexpected(diskError(copied.error(), "cannot copy the contents"));
  }
  return Store::Fetched{std::move(path), std::move(record)};
}

}  // namespace orvik::host::store_internal
