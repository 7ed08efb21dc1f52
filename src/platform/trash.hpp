// The Trash: where every local deletion goes. Nothing the user may still
// need is deleted permanently; when an item cannot be moved to the Trash the
// caller records a sync error and leaves the item where it is.
//
// TrashTrait is the interface the engine is written against; tests use
// testing::FakeTrash (tests/support/fake_trash.hpp), which can refuse. The
// Linux implementation, GioTrash, moves the item to the freedesktop Trash of
// its file system through GIO (g_file_trash). A symbolic link is trashed as
// the link itself, never followed.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tarvik::platform {

// A refused move to the Trash. The message is GIO's (or the fake's) text and
// names the path.
struct TrashError {
  std::string path;
  std::string message;

  std::string display() const { return message; }
  std::string debug() const;
};

class TrashTrait {
 public:
  virtual ~TrashTrait() = default;

  // Moves the file, folder (with everything below it) or link at `path` to
  // the Trash. A missing item is an error (the caller decides whether that
  // matters). On error nothing was moved, or, for a folder the Trash
  // implementation could only move in part, what was not moved stays.
  [[nodiscard]] virtual std::expected<void, TrashError> trash(std::string_view path) = 0;
};

class GioTrash final : public TrashTrait {
 public:
  [[nodiscard]] std::expected<void, TrashError> trash(std::string_view path) override;

  // A process-wide instance for callers that are given no Trash.
  static GioTrash& instance();
};

}  // namespace tarvik::platform
