/*
 * Turns a path and a key into one extended-attribute call on the item itself. The three operations
 * share a helper that builds the full name and passes it to a lambda making the call. get and set
 * flatten a failure into text, while remove hands back the IoError itself, so attr_not_found can
 * still read its error number.
 */
#include "fs_xattr.hpp"

#include <cerrno>
#include <cstring>

#include "util/from_utf8_error.hpp"
#include "util/sys.hpp"
#include "util/unicode.hpp"

namespace tarvik::fs_xattr {
namespace {

// Calls use(name) with the full attribute name of `key`, built on the stack
// for the usual short keys: the walk of a space reads one per file.
template <typename Use>
auto with_attribute_name(std::string_view key, Use&& use) {
  char buffer[128];
  // The prefix takes 20 bytes, so keys of up to 108 bytes fit the buffer ("node_id" makes 27);
  // longer ones go through a heap string.
  if (kPrefix.size() + key.size() > sizeof buffer) return use(std::string(kPrefix) + std::string(key));
  std::memcpy(buffer, kPrefix.data(), kPrefix.size());
  std::memcpy(buffer + kPrefix.size(), key.data(), key.size());
  // The view has no terminator and points into this frame, so use must not keep it.
  return use(std::string_view(buffer, kPrefix.size() + key.size()));
}

}  // namespace

std::expected<std::optional<std::string>, util::GeneralError> get(std::string_view path, std::string_view key) {
  auto value = with_attribute_name(key, [&](std::string_view name) { return util::sys::lgetxattr(path, name); });
  if (!value) {
    if (value.error().code() == ENODATA) return std::nullopt;
    return std::unexpected(util::GeneralError(value.error().display_at()));
  }
  if (!util::is_utf8(*value)) {
    return std::unexpected(util::GeneralError::from(util::FromUtf8Error{util::utf8_valid_up_to(*value)}));
  }
  return std::move(value).value();
}

std::expected<void, util::GeneralError> set(std::string_view path, std::string_view key, std::string_view value) {
  auto r = with_attribute_name(key, [&](std::string_view name) { return util::sys::lsetxattr(path, name, value); });
  if (!r) return std::unexpected(util::GeneralError(r.error().display_at()));
  return {};
}

std::expected<void, util::IoError> remove(std::string_view path, std::string_view key) {
  return with_attribute_name(key, [&](std::string_view name) { return util::sys::lremovexattr(path, name); });
}

bool attr_not_found(const util::IoError& error) {
  return error.code() == ENODATA || error.kind() == util::IoKind::NotFound;
}

}  // namespace tarvik::fs_xattr
