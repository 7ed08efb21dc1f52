#include "platform/trash.hpp"

#include <gio/gio.h>

#include <fmt/format.h>

#include "util/error.hpp"

namespace tarvik::platform {

std::expected<void, TrashError> GioTrash::trash(std::string_view path) {
  std::string p(path);
  if (p.empty() || p.find('\0') != std::string::npos) {
    return std::unexpected(TrashError{p, "invalid path for the Trash"});
  }
  GFile* file = g_file_new_for_path(p.c_str());
  GError* error = nullptr;
  // g_file_trash does not follow a symbolic link at `path`: the link itself
  // goes to the Trash.
  gboolean ok = g_file_trash(file, nullptr, &error);
  g_object_unref(file);
  if (ok) return {};
  std::string message = error != nullptr ? error->message : "unknown error";
  if (error != nullptr) g_error_free(error);
  return std::unexpected(TrashError{std::move(p), std::move(message)});
}

GioTrash& GioTrash::instance() {
  static GioTrash trash;
  return trash;
}

}  // namespace tarvik::platform
