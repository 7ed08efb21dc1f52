#include "fs_xattr.hpp"

#include <cerrno>

#include "common.hpp"
#include "util/sys.hpp"

namespace tarvik::fs_xattr {
namespace {

std::string attribute_name(std::string_view key) { return std::string(kPrefix) + std::string(key); }

}  // namespace

std::expected<std::optional<std::string>, util::GeneralError> get(std::string_view path, std::string_view key) {
  auto value = util::sys::lgetxattr(path, attribute_name(key));
  if (!value) {
    if (value.error().code() == ENODATA) return std::nullopt;
    return std::unexpected(util::GeneralError::from(value.error()));
  }
  if (!common::is_utf8(*value)) {
    return std::unexpected(util::GeneralError::from(util::FromUtf8Error{common::utf8_valid_up_to(*value)}));
  }
  return std::move(value).value();
}

std::expected<void, util::GeneralError> set(std::string_view path, std::string_view key, std::string_view value) {
  auto r = util::sys::lsetxattr(path, attribute_name(key), value);
  if (!r) return std::unexpected(util::GeneralError::from(r.error()));
  return {};
}

std::expected<void, util::IoError> remove(std::string_view path, std::string_view key) {
  return util::sys::lremovexattr(path, attribute_name(key));
}

bool attr_not_found(const util::IoError& error) {
  return error.code() == ENODATA || error.kind() == util::IoKind::NotFound;
}

}  // namespace tarvik::fs_xattr
