// A thin RAII wrapper over the SQLite C API: connections, prepared
// statements and deferred transactions, with every failure returned as a
// util::SqlError value (SQLite's extended result code and message, or one of
// the wrapper's own kinds, among them the distinct "no rows" kind).
//
// Every connection is opened the same way: read-write, created when missing,
// URI file names allowed, without SQLite's per-connection mutex; extended
// result codes on, a busy time-out (5 seconds unless a test asks for less)
// and foreign-key enforcement switched on right after opening, outside any
// transaction (Debian's SQLite starts a connection with foreign keys off,
// while our schemas rely on them).
//
// Parameters are bound by number (1-based) or by name (":name"); columns are
// read by index (0-based) or by name. Reading a column checks its storage
// class: NULL or a value of another class than asked is an InvalidType error,
// never a silent conversion.
//
// Threads: a Connection and its Statements belong to one thread at a time
// and are never shared. A Statement and a Transaction must not outlive the
// Connection they came from.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/sql_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tarvik::util::sqlite {

inline constexpr std::chrono::milliseconds kBusyTimeout{5000};

// The storage class of a column value in the current row.
enum class ColumnType : std::uint8_t { Integer, Float, Text, Blob, Null };

// A statement parameter: its number (1-based) or its name with the prefix
// (":rpath", "?1").
class Param {
 public:
  Param(int index) : index_(index) {}  // NOLINT: implicit on purpose
  Param(const char* name) : name_(name) {}  // NOLINT
  Param(std::string_view name) : name_(name) {}  // NOLINT
  std::optional<int> index() const { return name_.empty() ? std::optional(index_) : std::nullopt; }
  std::string_view name() const { return name_; }

 private:
  int index_ = 0;
  std::string_view name_;
};

// A result column: its index (0-based) or its name.
class Column {
 public:
  Column(int index) : index_(index) {}  // NOLINT
  Column(const char* name) : name_(name) {}  // NOLINT
  Column(std::string_view name) : name_(name) {}  // NOLINT
  std::optional<int> index() const { return name_.empty() ? std::optional(index_) : std::nullopt; }
  std::string_view name() const { return name_; }

 private:
  int index_ = 0;
  std::string_view name_;
};

class Statement;

class Connection {
 public:
  // Opens `path` as described above. A path holding a NUL character is an
  // InvalidPath error; every SQLite failure is a Sqlite error.
  [[nodiscard]] static std::expected<Connection, SqlError> open(const std::string& path,
                                                                std::chrono::milliseconds busy_timeout = kBusyTimeout);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // Closes the connection if close() was not called; an open transaction is
  // rolled back by SQLite.
  ~Connection();

  // Runs one or more statements separated by semicolons, without parameters.
  [[nodiscard]] std::expected<void, SqlError> execute_batch(std::string_view sql);
  // Prepares one statement.
  [[nodiscard]] std::expected<Statement, SqlError> prepare(std::string_view sql);
  // Closes the connection and reports a failure; the object is empty
  // afterwards either way.
  [[nodiscard]] std::expected<void, SqlError> close();

  // Rows changed by the last INSERT, UPDATE or DELETE.
  std::int64_t changes() const;
  // False while a transaction is open.
  bool is_autocommit() const;
  sqlite3* handle() const { return db_; }

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  int parameter_count() const;
  // The number of a named parameter; InvalidParameter when the statement has
  // no parameter of that name; InvalidParameter too for a number outside
  // 1..parameter_count().
  [[nodiscard]] std::expected<int, SqlError> parameter_index(Param param) const;
  // ParameterCount unless the statement has exactly `expected` parameters.
  [[nodiscard]] std::expected<void, SqlError> expect_parameter_count(int expected) const;

  [[nodiscard]] std::expected<void, SqlError> bind_text(Param param, std::string_view value);
  [[nodiscard]] std::expected<void, SqlError> bind_int(Param param, std::int64_t value);
  // Stored as the integer 1 or 0.
  [[nodiscard]] std::expected<void, SqlError> bind_bool(Param param, bool value);
  [[nodiscard]] std::expected<void, SqlError> bind_null(Param param);
  // NULL when absent.
  [[nodiscard]] std::expected<void, SqlError> bind_optional_text(Param param, const std::optional<std::string>& value);

  // Advances to the next row: true when a row is ready, false when done.
  [[nodiscard]] std::expected<bool, SqlError> step();
  // Steps until done, passing over any rows.
  [[nodiscard]] std::expected<void, SqlError> execute();
  // Steps once and fails with the NoRows kind when no row comes.
  [[nodiscard]] std::expected<void, SqlError> step_to_row();
  // Resets the statement for another run and clears its bindings.
  void reset();

  // Columns of the result (also before the first step).
  int column_count() const;
  std::string_view column_name(int index) const;
  // InvalidColumn for a name or index the result does not have.
  [[nodiscard]] std::expected<int, SqlError> column_index(Column column) const;

  // Values of the current row.
  [[nodiscard]] std::expected<ColumnType, SqlError> column_type(Column column) const;
  [[nodiscard]] std::expected<std::string, SqlError> get_text(Column column) const;
  // A view of the text valid until the next step, reset or read of the column.
  [[nodiscard]] std::expected<std::string_view, SqlError> get_text_view(Column column) const;
  [[nodiscard]] std::expected<std::int64_t, SqlError> get_int(Column column) const;
  // An integer; any non-zero value is true.
  [[nodiscard]] std::expected<bool, SqlError> get_bool(Column column) const;
  // Absent for NULL, else the text.
  [[nodiscard]] std::expected<std::optional<std::string>, SqlError> get_optional_text(Column column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  [[nodiscard]] std::expected<int, SqlError> checked_column(Column column, ColumnType wanted) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// A transaction, deferred ("BEGIN DEFERRED") unless begun with
// begin_immediate. It ends with commit() or rollback(); one still open when
// the guard goes away is rolled back.
class Transaction {
 public:
  [[nodiscard]] static std::expected<Transaction, SqlError> begin(Connection& connection);
  // A transaction that holds the write lock from its start ("BEGIN
  // IMMEDIATE"): for read-then-write work, where a deferred transaction would
  // fail at its first write (SQLITE_BUSY, no busy wait) once another
  // connection has written meanwhile. The begin waits for the busy time-out.
  [[nodiscard]] static std::expected<Transaction, SqlError> begin_immediate(Connection& connection);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  // "COMMIT". When it fails the transaction stays open, and the guard rolls
  // it back when it goes away.
  [[nodiscard]] std::expected<void, SqlError> commit();
  // "ROLLBACK".
  [[nodiscard]] std::expected<void, SqlError> rollback();

 private:
  explicit Transaction(Connection& connection) : connection_(&connection) {}
  Connection* connection_ = nullptr;  // null once ended
};

// The error SQLite reports on `db` for result code `code`.
SqlError error_from_code(sqlite3* db, int code);

}  // namespace tarvik::util::sqlite
