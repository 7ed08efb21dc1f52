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
#include <utility>
#include <variant>
#include <vector>

#include "errors_enum.hpp"

namespace tarvik::platform {

// The one variant of TrashError: a refused move to the Trash. The message is
// GIO's (or the fake's) text and names the path; the display text is the
// message as it is.
struct TrashErrorVariants {
  struct Refused {
    std::string path;
    std::string message;
    static constexpr errors::VariantText text{"TrashError"};
    std::vector<errors::Field> fields() const {
      return {{"path", errors::debug_field(path)}, {"message", errors::debug_field(message)}};
    }
    std::string display() const { return message; }
  };
  using Variant = std::variant<Refused>;
};

// A refused move to the Trash.
class TrashError : public errors::ErrorEnum<TrashErrorVariants> {
 public:
  using ErrorEnum::ErrorEnum;
  TrashError(std::string path, std::string message) : ErrorEnum(Refused{std::move(path), std::move(message)}) {}

  const std::string& path() const { return std::get<Refused>(variant()).path; }
  const std::string& message() const { return std::get<Refused>(variant()).message; }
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
