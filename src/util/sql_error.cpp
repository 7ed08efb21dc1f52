/*
 * Turns a SqlError into display and debug text. Both forms depend on the kind and on whether the
 * message is empty; only the debug form of the Sqlite kind shows the extended code.
 */
#include "util/sql_error.hpp"

#include <string_view>

#include <fmt/format.h>

namespace tarvik::util {

namespace {
std::string_view sql_kind_name(SqlError::Kind kind) {
  switch (kind) {
    case SqlError::Kind::Sqlite: return "SqliteFailure";
    case SqlError::Kind::NoRows: return "QueryReturnedNoRows";
    case SqlError::Kind::InvalidParameter: return "InvalidParameterName";
    case SqlError::Kind::ParameterCount: return "InvalidParameterCount";
    case SqlError::Kind::InvalidColumn: return "InvalidColumn";
    case SqlError::Kind::InvalidType: return "InvalidColumnType";
    case SqlError::Kind::InvalidPath: return "InvalidPath";
  }
  // Reached only by a value outside the enumerators.
  return "SqliteFailure";
}
}  // namespace

std::string SqlError::display() const {
  // Other kinds return their message even when it is empty.
  if (kind == Kind::NoRows && message.empty()) return "Query returned no rows";
  return message;
}

std::string SqlError::debug() const {
  if (kind == Kind::Sqlite) {
    return fmt::format("SqliteFailure(Error {{ extended_code: {} }}, Some({}))", extended_code, quote(message));
  }
  if (message.empty()) return std::string(sql_kind_name(kind));
  return fmt::format("{}({})", sql_kind_name(kind), quote(message));
}

}  // namespace tarvik::util
