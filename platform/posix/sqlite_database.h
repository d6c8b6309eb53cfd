// One SQLite connection with its prepared statements kept, one statement's
// use, and one transaction.
//
// Preparing a statement costs more than most queries run against it, so a
// Database keeps every statement it prepared, by its text, for as long as
// the connection is open: a Statement takes one out for the length of its
// use and puts it back reset, and the same text can be in use twice at once
// (a loop inside a loop), each use with a statement of its own. Every
// failure becomes an Error through the owner's ErrorOf, so that the host and
// the replica each word their errors their own way while sharing this code.
//
// Not thread-safe: the owner serialises every use of a Database and of its
// statements and transactions (the connection is opened without SQLite's own
// mutex when asked). A Statement or Transaction must not outlive its
// Database.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace orvik::sqlite {

// Makes the error of a failed call: the connection, SQLite's result code
// and what was being done.
using ErrorOf = Error (*)(sqlite3* db, int rc, std::string_view what);

class Database {
 public:
  // Opens the database at path with SQLite's open flags (SQLITE_OPEN_*).
  [[nodiscard]] static Result<std::unique_ptr<Database>> open(const std::string& path, int flags, ErrorOf errorOf);
  // Finalises every kept statement, then closes the connection.
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  [[nodiscard]] sqlite3* handle() const { return db_; }
  [[nodiscard]] Error error(int rc, std::string_view what) const { return errorOf_(db_, rc, what); }

  // Runs sql, which may be several statements (a schema, pragmas), without
  // keeping them prepared.
  [[nodiscard]] Status execute(const char* sql, std::string_view what);

  // The row id of the last insert, and the rows the last statement changed.
  [[nodiscard]] std::int64_t lastInsertRow() const;
  [[nodiscard]] std::int64_t changes() const;

 private:
  friend class Statement;
  Database(sqlite3* db, ErrorOf errorOf) : db_(db), errorOf_(errorOf) {}
  using FreeList = std::vector<sqlite3_stmt*>;
  // A statement for sql, or null with rc set when it cannot be prepared;
  // `home` is where it goes back to.
  sqlite3_stmt* take(std::string_view sql, FreeList*& home, int& rc);

  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  sqlite3* db_;
  ErrorOf errorOf_;
  // The statements not in use, by their text.
  // The statements not in use, by their text. The lists stay where they
  // are while the map grows, so a use keeps a pointer to its own.
  std::unordered_map<std::string, FreeList, TextHash, std::equal_to<>> free_;
};

// One use of a prepared statement. A failure to prepare or bind is kept and
// reported by the next step, so that a run of binds needs no checks of its
// own.
class Statement {
 public:
  Statement(Database& db, std::string_view sql);
  ~Statement();
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  Statement& bind(int index, std::int64_t value);
  // Text, stored as TEXT.
  Statement& bind(int index, std::string_view text);
  // Bytes, stored as a BLOB.
  Statement& bindBlob(int index, std::string_view bytes);
  Statement& bindNull(int index);

  // One step: true while a row is there, false when the statement is done.
  [[nodiscard]] Result<bool> step(std::string_view what);
  // One step of a statement that gives no row.
  [[nodiscard]] Status run(std::string_view what);
  // Back to the start, to bind and step again; the bindings stay.
  void reset();

  [[nodiscard]] std::int64_t integer(int column) const;
  [[nodiscard]] bool isNull(int column) const;
  // The column's bytes, whether TEXT or BLOB; empty for NULL.
  [[nodiscard]] std::string text(int column) const;

 private:
  Database& db_;
  Database::FreeList* home_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
  int rc_ = 0;
};

enum class TransactionKind {
  kImmediate,  // BEGIN IMMEDIATE: takes the write lock at once
  kDeferred,   // BEGIN: a read, or a write that takes the lock when it writes
};

// BEGIN when made, COMMIT on commit(), ROLLBACK when it goes without a
// commit that worked (which for a read only ends it).
class Transaction {
 public:
  explicit Transaction(Database& db, TransactionKind kind = TransactionKind::kImmediate);
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;

  // Whether BEGIN worked (BEGIN IMMEDIATE fails while another connection
  // writes, once the busy time-out has passed), and if not, why.
  [[nodiscard]] const Status& begun() const { return begun_; }
  [[nodiscard]] Status commit();
  // Rolls back now instead of when it goes.
  void rollback();

 private:
  Database& db_;
  Status begun_;
  bool done_ = false;
};

}  // namespace orvik::sqlite
