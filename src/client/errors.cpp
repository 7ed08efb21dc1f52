/*
 * Builds the debug text of the two detail structs: the type name, then each field's name and
 * value, the value passed through util::quote; doubled braces in the format print as single ones.
 */
#include "client/errors.hpp"

namespace tarvik::client {

namespace {
using util::quote;
}  // namespace

std::string NewFileErrInfo::debug() const {
  return fmt::format("NewFileErrInfo {{ code: {}, space_id: {}, parent_id: {}, file_path: {} }}", quote(code),
                     quote(space_id), quote(parent_id), quote(file_path));
}

std::string NewFileVersionErrInfo::debug() const {
  return fmt::format("NewFileVersionErrInfo {{ code: {}, space_id: {}, node_id: {}, file_path: {} }}",
                     quote(code), quote(space_id), quote(node_id), quote(file_path));
}

}  // namespace tarvik::client
