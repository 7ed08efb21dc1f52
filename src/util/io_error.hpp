// The failure of a file-system call, and its kind.
//
// All types are plain values; any thread may use them.
#pragma once

#include <cerrno>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.hpp"

namespace tarvik::util {

// The kind of a file-system failure, grouped by error number.
enum class IoKind : std::uint8_t {
  NotFound, PermissionDenied, ConnectionRefused, ConnectionReset, HostUnreachable,
  NetworkUnreachable, ConnectionAborted, NotConnected, AddrInUse, AddrNotAvailable,
  NetworkDown, BrokenPipe, AlreadyExists, WouldBlock, NotADirectory, IsADirectory,
  DirectoryNotEmpty, ReadOnlyFilesystem, FilesystemLoop, StaleNetworkFileHandle,
  InvalidInput, TimedOut, StorageFull, NotSeekable, QuotaExceeded, FileTooLarge,
  ResourceBusy, ExecutableFileBusy, Deadlock, CrossesDevices, TooManyLinks,
  InvalidFilename, ArgumentListTooLong, Interrupted, Unsupported, OutOfMemory,
  InProgress, Uncategorized,
  // Raised by the process itself, never mapped from an error number.
  InvalidData, WriteZero, UnexpectedEof, Other,
};

IoKind io_kind_from_errno(int code);
// The kind's name in capitalised words: "NotFound", "PermissionDenied", ...
std::string_view io_kind_name(IoKind kind);
// The kind's lower-case description: "entity not found", ...
std::string_view io_kind_description(IoKind kind);

// A failure of a file-system call (or one the process raises about a file).
//
// From an error number it displays as the system's message followed by
// " (os error N)"; raised by the process itself it displays its message.
// The operation and path are kept for the debug form only.
class IoError {
 public:
  // From errno of a failed call.
  static IoError from_errno(int code, std::string_view operation = {}, std::string_view path = {});
  // Raised by the process itself (no error number).
  static IoError custom(IoKind kind, std::string message);

  int code() const { return code_; }  // 0 when raised by the process
  IoKind kind() const { return kind_; }
  const std::string& operation() const { return operation_; }
  const std::string& path() const { return path_; }
  // The path, when one is known: what errors_enum.hpp's io_path() finds down
  // a chain.
  std::optional<std::string> io_path() const {
    return path_.empty() ? std::nullopt : std::optional<std::string>(path_);
  }

  std::string display() const;
  // display(), followed by the path the failure happened at when it is known
  // and the text does not name it yet: the form a user is shown.
  std::string display_at() const;
  std::string debug() const;

 private:
  IoError() = default;
  int code_ = 0;
  IoKind kind_ = IoKind::Other;
  std::string message_;
  std::string operation_;
  std::string path_;
};

// Returns errno as an IoError for the named operation and path.
inline IoError last_io_error(std::string_view operation, std::string_view path = {}) {
  return IoError::from_errno(errno, operation, path);
}

}  // namespace tarvik::util
