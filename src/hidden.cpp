/*
 * Judges from a path's text whether its last component starts with a dot, and prints the verdict
 * or an error. is_hidden rests on last_component, whose nullopt travels up to run and becomes the
 * error status.
 */
#include "hidden.hpp"

#include <ostream>

namespace tarvik::hidden {

std::optional<std::string_view> last_component(std::string_view path) {
  std::optional<std::string_view> last;
  std::size_t pos = 0;
  while (pos <= path.size()) {
    auto slash = path.find('/', pos);
    auto end = slash == std::string_view::npos ? path.size() : slash;
    auto part = path.substr(pos, end - pos);
    // For "a/.b/./" the parts are "a", ".b", "." and an empty one, so last stays ".b".
    if (!part.empty() && part != ".") last = part;
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  // Only a final ".." is refused: "a/../b" still yields "b".
  if (!last || *last == "..") return std::nullopt;
  return last;
}

std::optional<bool> is_hidden(std::string_view path) {
  auto name = last_component(path);
  if (!name) return std::nullopt;
  // front() needs a non-empty name, which last_component guarantees.
  return name->front() == '.';
}

int IsHidden::run(std::ostream& out, std::ostream& err) const {
  auto hidden = is_hidden(path);
  if (!hidden) {
    err << "error: invalid path" << std::flush;
    return kUnsupportedStatus;
  }
  out << (*hidden ? "true" : "false") << std::flush;
  return 0;
}

int SetHidden::run(bool hide, std::ostream& err) const {
  err << (hide ? "error: hidding a file not supported on this platform"
               : "error: unhidding a file not supported on this platform")
      << std::flush;
  return kUnsupportedStatus;
}

}  // namespace tarvik::hidden
