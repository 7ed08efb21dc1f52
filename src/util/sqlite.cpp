/*
 * Opens SQLite connections, runs and reads prepared statements, and guards transactions, returning
 * failures as SqlError values. A Connection prepares Statements, which keep its raw handle to look
 * up error texts; a Statement is then bound, stepped and read, and reset before it is bound again.
 * A Transaction sends its BEGIN, COMMIT and ROLLBACK through execute_batch. It points at the
 * Connection object itself, so that object must not be moved while the transaction is open.
 */
#include "util/sqlite.hpp"

#include <sqlite3.h>

#include <utility>

namespace tarvik::util::sqlite {
namespace {

// For failures found by the wrapper itself; extended_code keeps its default of 0.
SqlError own_error(SqlError::Kind kind, std::string message) {
  SqlError e;
  e.kind = kind;
  e.message = std::move(message);
  return e;
}

// Wrong use caught here carries the Sqlite kind, so callers that branch on the kind see it as an
// SQLite failure with code SQLITE_MISUSE.
SqlError misuse(std::string message) {
  SqlError e;
  e.kind = SqlError::Kind::Sqlite;
  e.extended_code = SQLITE_MISUSE;
  e.message = std::move(message);
  return e;
}

std::string_view type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Float: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: return "Null";
  }
  return "Null";
}

ColumnType from_sqlite_type(int type) {
  switch (type) {
    case SQLITE_INTEGER: return ColumnType::Integer;
    case SQLITE_FLOAT: return ColumnType::Float;
    case SQLITE_TEXT: return ColumnType::Text;
    case SQLITE_BLOB: return ColumnType::Blob;
    default: return ColumnType::Null;
  }
}

// Semicolons count as blanks, so the rest of "SELECT 1; ;" after its first statement is blank. An
// SQL comment does not count, which is why execute_batch also checks for a null statement.
bool only_blanks(std::string_view text) {
  for (char c : text) {
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r' && c != ';') return false;
  }
  return true;
}

}  // namespace

// The code may be primary or extended, so it is compared with both forms: a unique violation is
// 2067 extended and 19 (its low byte) primary. Without a handle or a match, the generic text for
// the code is used.
SqlError error_from_code(sqlite3* db, int code) {
  SqlError e;
  e.kind = SqlError::Kind::Sqlite;
  e.extended_code = code;
  // The connection's message belongs to its latest failure; use it only when
  // that failure is the one we report.
  if (db != nullptr && (sqlite3_extended_errcode(db) == code || sqlite3_errcode(db) == code)) {
    e.message = sqlite3_errmsg(db);
  } else {
    e.message = sqlite3_errstr(code);
  }
  return e;
}

// ---- Connection ----

std::expected<Connection, SqlError> Connection::open(const std::string& path,
                                                     std::chrono::milliseconds busy_timeout) {
  // c_str() ends at the first NUL, so without this check SQLite would open a file under the
  // shortened name.
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(own_error(SqlError::Kind::InvalidPath, "path holds a NUL character"));
  }
  sqlite3* db = nullptr;
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open usually still yields a handle holding the details; it is null when SQLite
    // could not allocate one. The error must be built before the handle is closed.
    SqlError e = error_from_code(db, db != nullptr ? sqlite3_extended_errcode(db) : rc);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(e));
  }
  // The object owns the handle from here on, so the early returns below close it.
  Connection connection(db);
  sqlite3_extended_result_codes(db, 1);
  rc = sqlite3_busy_timeout(db, static_cast<int>(busy_timeout.count()));
  if (rc != SQLITE_OK) return std::unexpected(error_from_code(db, rc));
  // Outside any transaction, where SQLite honours it.
  TK_TRY(connection.execute_batch("PRAGMA foreign_keys = ON"));
  return connection;
}

// The source is left null, so only one object closes the handle.
Connection::Connection(Connection&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    if (db_ != nullptr) sqlite3_close_v2(db_);
    db_ = std::exchange(other.db_, nullptr);
  }
  return *this;
}

Connection::~Connection() {
  if (db_ != nullptr) sqlite3_close_v2(db_);
}

// Each pass compiles and runs the first statement left in the text: "A; B" runs A, then compiles
// B, so B may use a table that A created. The first failure ends the batch; what ran before it
// stays in effect unless an enclosing transaction is rolled back.
std::expected<void, SqlError> Connection::execute_batch(std::string_view sql) {
  while (!only_blanks(sql)) {
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
    if (rc != SQLITE_OK) return std::unexpected(error_from_code(db_, rc));
    // Advancing before the null check lets a pass over a comment move on too.
    sql.remove_prefix(static_cast<std::size_t>(tail - sql.data()));
    if (raw == nullptr) continue;  // a comment or blanks only
    // Finalizes the statement at the end of the pass, also when execute() fails.
    Statement statement(db_, raw);
    TK_TRY(statement.execute());
  }
  return {};
}

std::expected<Statement, SqlError> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const char* tail = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_from_code(db_, rc));
  if (raw == nullptr) return std::unexpected(misuse("statement is empty"));
  // Takes ownership before the tail is checked, so a refused statement is finalized. "SELECT 1;"
  // passes, while "SELECT 1; SELECT 2" is refused.
  Statement statement(db_, raw);
  if (!only_blanks(std::string_view(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail)))) {
    return std::unexpected(misuse("multiple statements provided"));
  }
  return statement;
}

std::expected<void, SqlError> Connection::close() {
  // Emptied first, so the destructor cannot close the handle again and a second close() succeeds
  // without doing anything.
  sqlite3* db = std::exchange(db_, nullptr);
  if (db == nullptr) return {};
  // Unlike sqlite3_close_v2, this call fails with SQLITE_BUSY while statements are still alive,
  // which lets the caller hear of them.
  int rc = sqlite3_close(db);
  if (rc == SQLITE_OK) return {};
  SqlError e = error_from_code(db, rc);
  // Still open (statements alive): let SQLite free it once they are gone.
  sqlite3_close_v2(db);
  return std::unexpected(std::move(e));
}

std::int64_t Connection::changes() const { return sqlite3_changes64(db_); }

bool Connection::is_autocommit() const { return sqlite3_get_autocommit(db_) != 0; }

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    // Both handles move together, because errors of stmt_ are looked up on db_.
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

int Statement::parameter_count() const { return sqlite3_bind_parameter_count(stmt_); }

// An empty name makes index() yield the number 0, which is refused as "?0". With three parameters,
// the numbers 1 to 3 pass.
std::expected<int, SqlError> Statement::parameter_index(Param param) const {
  if (auto index = param.index()) {
    if (*index < 1 || *index > parameter_count()) {
      return std::unexpected(own_error(SqlError::Kind::InvalidParameter, fmt::format("?{}", *index)));
    }
    return *index;
  }
  // The C call needs a terminating NUL, which a string_view does not promise.
  const std::string name(param.name());
  int index = sqlite3_bind_parameter_index(stmt_, name.c_str());
  // SQLite numbers parameters from 1 and returns 0 for an unknown name.
  if (index == 0) return std::unexpected(own_error(SqlError::Kind::InvalidParameter, name));
  return index;
}

// SQLite runs a statement with unbound parameters as if they were NULL, so a list of values that
// is too short would otherwise go unnoticed.
std::expected<void, SqlError> Statement::expect_parameter_count(int expected) const {
  if (parameter_count() != expected) {
    return std::unexpected(own_error(SqlError::Kind::ParameterCount,
                                     fmt::format("{} parameters given, statement has {}", expected,
                                                 parameter_count())));
  }
  return {};
}

std::expected<void, SqlError> Statement::bind_text(Param param, std::string_view value) {
  const int index = TK_TRY(parameter_index(param));
  // A null data pointer would bind NULL; an empty text stays a text.
  const char* data = value.data() != nullptr ? value.data() : "";
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away after this
  // call. SQLite refuses a bind on a statement that is in the middle of a run; call reset() first.
  int rc = sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error_from_code(db_, rc));
  return {};
}

std::expected<void, SqlError> Statement::bind_int(Param param, std::int64_t value) {
  const int index = TK_TRY(parameter_index(param));
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error_from_code(db_, rc));
  return {};
}

std::expected<void, SqlError> Statement::bind_bool(Param param, bool value) {
  return bind_int(param, value ? 1 : 0);
}

std::expected<void, SqlError> Statement::bind_null(Param param) {
  const int index = TK_TRY(parameter_index(param));
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error_from_code(db_, rc));
  return {};
}

// An empty string is bound as text and stays distinct from NULL.
std::expected<void, SqlError> Statement::bind_optional_text(Param param, const std::optional<std::string>& value) {
  if (value) return bind_text(param, *value);
  return bind_null(param);
}

std::expected<bool, SqlError> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Any other code is a failure, including SQLITE_BUSY once the busy time-out has passed.
  return std::unexpected(error_from_code(db_, rc));
}

std::expected<void, SqlError> Statement::execute() {
  // The work is in the condition: TK_TRY leaves on an error, and rows are dropped until step()
  // returns false.
  while (TK_TRY(step())) {
  }
  return {};
}

// Leaves the statement on its first row, ready for the column getters; further rows are not looked
// for.
std::expected<void, SqlError> Statement::step_to_row() {
  if (!TK_TRY(step())) return std::unexpected(own_error(SqlError::Kind::NoRows, ""));
  return {};
}

void Statement::reset() {
  // The result is ignored because sqlite3_reset repeats the failure of the last step, which step()
  // has already returned. Resetting alone would keep the old bindings for the next run.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::string_view Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  // A string_view must not be built from a null pointer, so a missing name becomes an empty view.
  return name != nullptr ? std::string_view(name) : std::string_view();
}

std::expected<int, SqlError> Statement::column_index(Column column) const {
  const int count = column_count();
  if (auto index = column.index()) {
    if (*index < 0 || *index >= count) {
      return std::unexpected(own_error(SqlError::Kind::InvalidColumn, fmt::format("index {}", *index)));
    }
    return *index;
  }
  // Names must match exactly, including case. When two columns share a name, as in a join, the
  // lower index wins.
  for (int i = 0; i < count; ++i) {
    if (column_name(i) == column.name()) return i;
  }
  return std::unexpected(own_error(SqlError::Kind::InvalidColumn, std::string(column.name())));
}

std::expected<ColumnType, SqlError> Statement::column_type(Column column) const {
  const int index = TK_TRY(column_index(column));
  return from_sqlite_type(sqlite3_column_type(stmt_, index));
}

// The class is checked before the value is read, because SQLite's value calls can convert it.
// Asking for an integer where column 1, named n, holds text gives "Invalid column type Text at
// index: 1, name: n".
std::expected<int, SqlError> Statement::checked_column(Column column, ColumnType wanted) const {
  const int index = TK_TRY(column_index(column));
  const ColumnType actual = from_sqlite_type(sqlite3_column_type(stmt_, index));
  if (actual != wanted) {
    return std::unexpected(own_error(SqlError::Kind::InvalidType,
                                     fmt::format("Invalid column type {} at index: {}, name: {}",
                                                 type_name(actual), index, column_name(index))));
  }
  return index;
}

std::expected<std::string_view, SqlError> Statement::get_text_view(Column column) const {
  const int index = TK_TRY(checked_column(column, ColumnType::Text));
  // The text is fetched before its size, so the byte count belongs to the UTF-8 form returned
  // here.
  const auto* data = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  const int size = sqlite3_column_bytes(stmt_, index);
  if (data == nullptr) return std::string_view();
  return std::string_view(data, static_cast<std::size_t>(size));
}

std::expected<std::string, SqlError> Statement::get_text(Column column) const {
  // Copies the bytes, so the result outlives the next step.
  return std::string(TK_TRY(get_text_view(column)));
}

std::expected<std::int64_t, SqlError> Statement::get_int(Column column) const {
  // A Float is refused even when it holds a whole number such as 1.0.
  const int index = TK_TRY(checked_column(column, ColumnType::Integer));
  return sqlite3_column_int64(stmt_, index);
}

std::expected<bool, SqlError> Statement::get_bool(Column column) const {
  return TK_TRY(get_int(column)) != 0;
}

std::expected<std::optional<std::string>, SqlError> Statement::get_optional_text(Column column) const {
  // NULL is sorted out first, since get_text would report it as InvalidType; an integer or blob
  // still fails that way.
  if (TK_TRY(column_type(column)) == ColumnType::Null) return std::optional<std::string>();
  return std::optional(TK_TRY(get_text(column)));
}

// ---- Transaction ----

std::expected<Transaction, SqlError> Transaction::begin(Connection& connection) {
  // The guard is made only once BEGIN has succeeded. SQLite refuses a BEGIN inside an open
  // transaction, so a nested call returns an error and leaves the outer transaction to its own
  // guard.
  TK_TRY(connection.execute_batch("BEGIN DEFERRED"));
  return Transaction(connection);
}

std::expected<Transaction, SqlError> Transaction::begin_immediate(Connection& connection) {
  TK_TRY(connection.execute_batch("BEGIN IMMEDIATE"));
  return Transaction(connection);
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(std::exchange(other.connection_, nullptr)) {}

Transaction::~Transaction() {
  // SQLite may have rolled back by itself after some errors, such as a full disk; autocommit is
  // then on again and a ROLLBACK would fail. A null pointer means the guard was ended or moved
  // from.
  if (connection_ != nullptr && !connection_->is_autocommit()) {
    // Nothing to report to: the caller has already returned its own failure.
    (void)connection_->execute_batch("ROLLBACK");
  }
}

std::expected<void, SqlError> Transaction::commit() {
  if (connection_ == nullptr) return std::unexpected(misuse("transaction already ended"));
  TK_TRY(connection_->execute_batch("COMMIT"));
  // Cleared only after success, so a COMMIT that failed as busy can be tried again.
  connection_ = nullptr;
  return {};
}

std::expected<void, SqlError> Transaction::rollback() {
  // Unlike commit(), this ends the guard whatever the outcome: the destructor will not try again,
  // and a second call returns the misuse error.
  Connection* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr) return std::unexpected(misuse("transaction already ended"));
  return connection->execute_batch("ROLLBACK");
}

}  // namespace tarvik::util::sqlite
