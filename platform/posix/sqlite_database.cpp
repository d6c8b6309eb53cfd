#include "platform/posix/sqlite_database.h"

#include <sqlite3.h>

namespace orvik::sqlite {

Result<std::unique_ptr<Database>> Database::open(const std::string& path, int flags, ErrorOf errorOf) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error error = errorOf(db, rc, "open " + path);
    sqlite3_close(db);
    return std::unexpected(std::move(error));
  }
  return std::unique_ptr<Database>(new Database(db, errorOf));
}

Database::~Database() {
  for (auto& [sql, list] : free_) {
    for (auto* stmt : list) sqlite3_finalize(stmt);
  }
  sqlite3_close(db_);
}

Status Database::execute(const char* sql, std::string_view what) {
  char* message = nullptr;
  int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &message);
  sqlite3_free(message);
  if (rc != SQLITE_OK) return std::unexpected(error(rc, what));
  return {};
}

std::int64_t Database::lastInsertRow() const { return sqlite3_last_insert_rowid(db_); }

std::int64_t Database::changes() const { return sqlite3_changes64(db_); }

sqlite3_stmt* Database::take(std::string_view sql, FreeList*& home, int& rc) {
  auto it = free_.find(sql);
  if (it == free_.end()) it = free_.emplace(std::string(sql), FreeList{}).first;
  home = &it->second;
  if (!home->empty()) {
    sqlite3_stmt* stmt = home->back();
    home->pop_back();
    return stmt;
  }
  sqlite3_stmt* stmt = nullptr;
  rc = sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(stmt);
    return nullptr;
  }
  return stmt;
}

Statement::Statement(Database& db, std::string_view sql) : db_(db) { stmt_ = db.take(sql, home_, rc_); }

Statement::~Statement() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
  home_->push_back(stmt_);
}

Statement& Statement::bind(int index, std::int64_t value) {
  if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bindBlob(int index, std::string_view bytes) {
  if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_blob64(stmt_, index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  return *this;
}

Statement& Statement::bindNull(int index) {
  if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_null(stmt_, index);
  return *this;
}

Result<bool> Statement::step(std::string_view what) {
  if (rc_ != SQLITE_OK) return std::unexpected(db_.error(rc_, what));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  rc_ = rc;
  return std::unexpected(db_.error(rc, what));
}

Status Statement::run(std::string_view what) {
  auto stepped = step(what);
  if (!stepped) return std::unexpected(stepped.error());
  return {};
}

void Statement::reset() {
  if (stmt_ == nullptr) return;
  sqlite3_reset(stmt_);
  rc_ = SQLITE_OK;
}

std::int64_t Statement::integer(int column) const { return sqlite3_column_int64(stmt_, column); }

bool Statement::isNull(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string Statement::text(int column) const {
  const void* bytes = sqlite3_column_blob(stmt_, column);
  int size = sqlite3_column_bytes(stmt_, column);
  if (bytes == nullptr || size <= 0) return {};
  return std::string(static_cast<const char*>(bytes), static_cast<std::size_t>(size));
}

Transaction::Transaction(Database& db, TransactionKind kind) : db_(db) {
  Statement begin(db, kind == TransactionKind::kImmediate ? "BEGIN IMMEDIATE" : "BEGIN");
  begun_ = begin.run("begin a transaction");
}

Transaction::~Transaction() { rollback(); }

Status Transaction::commit() {
  Statement commit(db_, "COMMIT");
  auto status = commit.run("commit a transaction");
  if (status) done_ = true;
  return status;
}

void Transaction::rollback() {
  if (!begun_ || done_) return;
  done_ = true;
  Statement rollback(db_, "ROLLBACK");
  (void)rollback.run("roll back a transaction");
}

}  // namespace orvik::sqlite
