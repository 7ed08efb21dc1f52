// The hidden-path subcommands: `is-hidden` answers whether the last
// component of a path begins with "."; `hide-path` and `unhide-path` are not
// supported on this platform and say so.
//
// The answer looks at the path text only: the file system is not consulted
// and the path need not exist.
//
// Pure functions and small value types; any thread may use them.
#pragma once

#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace tarvik::hidden {

// Exit status when `is-hidden` gets a path without a last component, and of
// every `hide-path` / `unhide-path`.
inline constexpr int kUnsupportedStatus = 255;

// The last component of `path`: trailing separators and "." components are
// ignored; an empty path, a root, "." and a path ending in ".." have none.
std::optional<std::string_view> last_component(std::string_view path);

// Whether the last component begins with "."; nullopt when there is none.
std::optional<bool> is_hidden(std::string_view path);

// Arguments of `is-hidden`.
struct IsHidden {
  std::string path;

  // Writes "true" or "false" (no line break) to `out` and returns 0; for a
  // path without a last component writes "error: invalid path" to `err` and
  // returns 255.
  int run(std::ostream& out, std::ostream& err) const;
};

// Arguments of `hide-path` and `unhide-path`.
struct SetHidden {
  std::string path;

  // Writes the not-supported text for hiding (`hide`) or unhiding to `err`,
  // without a line break, and returns 255. The path is not examined.
  int run(bool hide, std::ostream& err) const;
};

}  // namespace tarvik::hidden
