// A failure of the database layer.
//
// All types are plain values; any thread may use them.
#pragma once

#include <cstdint>
#include <string>

#include "util/error.hpp"

namespace tarvik::util {

// A failure reported by the database layer: SQLite's extended result code and
// message, or one of the layer's own kinds. Callers branch on kind(), never on
// the text.
struct SqlError {
  enum class Kind : std::uint8_t {
    Sqlite,             // SQLite returned an error; see extended_code
    NoRows,             // a statement that must return a row returned none
    InvalidParameter,   // a named parameter the statement does not have
    ParameterCount,     // wrong number of parameters
    InvalidColumn,      // a column name or index the result does not have
    InvalidType,        // a column value of another type than asked
    InvalidPath,        // a database name that cannot be a file name
  };
  Kind kind = Kind::Sqlite;
  int extended_code = 0;
  std::string message;

  bool is_no_rows() const { return kind == Kind::NoRows; }
  std::string display() const;
  std::string debug() const;
};

}  // namespace tarvik::util
