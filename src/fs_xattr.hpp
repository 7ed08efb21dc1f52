// The extended attributes in which synchronised local files and folders keep
// their service node id.
//
// Attribute names are kPrefix followed by a key; the only key in use is
// "node_id", whose value is the node id as UTF-8 text without terminator.
// Every call works on the item itself: when the path names a symbolic link,
// the link's own attributes are meant and the link is never followed (on
// Linux a link cannot carry "user." attributes at all, so set on a link
// fails and get finds nothing).
//
// A missing attribute is ENODATA and a missing item ENOENT; ENOTSUP (a file
// system without user attributes) and every other error number are real
// failures, never "no attribute".
//
// Free functions without state; any thread may call them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "util/general_error.hpp"
#include "util/io_error.hpp"

namespace tarvik::fs_xattr {

inline constexpr std::string_view kPrefix = "user.network.tarvik.";

// The value of the attribute `key` of the item at `path`; none when the item
// has no such attribute. A missing item, any other file-system failure, and
// a value that is not valid UTF-8 are errors; a file-system failure's text
// names the path (IoError::display_at), as set()'s does.
[[nodiscard]] std::expected<std::optional<std::string>, util::GeneralError> get(std::string_view path,
                                                                               std::string_view key);

// Writes `value` (raw bytes) as the attribute `key`, replacing an existing
// value or creating the attribute.
[[nodiscard]] std::expected<void, util::GeneralError> set(std::string_view path, std::string_view key,
                                                         std::string_view value);

// Removes the attribute `key`. A missing attribute is an error too; callers
// that do not mind test it with attr_not_found.
[[nodiscard]] std::expected<void, util::IoError> remove(std::string_view path, std::string_view key);

// True when `error` says the attribute is missing (ENODATA) or the item
// itself does not exist (not found). Decided on the error number, never on
// the text.
bool attr_not_found(const util::IoError& error);

}  // namespace tarvik::fs_xattr
