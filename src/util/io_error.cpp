/*
 * Turns an error number, or a message raised by the process itself, into an IoError and renders it
 * as text. from_errno() derives the kind and the system's message from the number and copies the
 * operation and path, while custom() sets just kind and message and leaves the code at 0.
 * display() and debug() later test that 0 to choose between the two forms. Kind names and
 * descriptions come from one constant table indexed by the enum's value, so enum and table have to
 * change together.
 */
#include "util/io_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace tarvik::util {

// Several numbers may share a kind, so the number can't be recovered from the kind; IoError keeps
// both. A number not listed, 0 included, gives Uncategorized.
IoKind io_kind_from_errno(int code) {
  switch (code) {
    case ENOENT: return IoKind::NotFound;
    case EPERM:
    case EACCES: return IoKind::PermissionDenied;
    case ECONNREFUSED: return IoKind::ConnectionRefused;
    case ECONNRESET: return IoKind::ConnectionReset;
    case EHOSTUNREACH: return IoKind::HostUnreachable;
    case ENETUNREACH: return IoKind::NetworkUnreachable;
    case ECONNABORTED: return IoKind::ConnectionAborted;
    case ENOTCONN: return IoKind::NotConnected;
    case EADDRINUSE: return IoKind::AddrInUse;
    case EADDRNOTAVAIL: return IoKind::AddrNotAvailable;
    case ENETDOWN: return IoKind::NetworkDown;
    case EPIPE: return IoKind::BrokenPipe;
    case EEXIST: return IoKind::AlreadyExists;
    // On Linux EWOULDBLOCK has the same value as EAGAIN, so this case covers both and a second
    // label would not compile.
    case EAGAIN: return IoKind::WouldBlock;
    case ENOTDIR: return IoKind::NotADirectory;
    case EISDIR: return IoKind::IsADirectory;
    case ENOTEMPTY: return IoKind::DirectoryNotEmpty;
    case EROFS: return IoKind::ReadOnlyFilesystem;
    case ELOOP: return IoKind::FilesystemLoop;
    case ESTALE: return IoKind::StaleNetworkFileHandle;
    case EINVAL: return IoKind::InvalidInput;
    case ETIMEDOUT: return IoKind::TimedOut;
    case ENOSPC: return IoKind::StorageFull;
    case ESPIPE: return IoKind::NotSeekable;
    case EDQUOT: return IoKind::QuotaExceeded;
    case EFBIG: return IoKind::FileTooLarge;
    case EBUSY: return IoKind::ResourceBusy;
    case ETXTBSY: return IoKind::ExecutableFileBusy;
    case EDEADLK: return IoKind::Deadlock;
    case EXDEV: return IoKind::CrossesDevices;
    case EMLINK: return IoKind::TooManyLinks;
    case ENAMETOOLONG: return IoKind::InvalidFilename;
    case E2BIG: return IoKind::ArgumentListTooLong;
    case EINTR: return IoKind::Interrupted;
    case ENOSYS:
    // ENOTSUP has the same value on Linux and lands here too.
    case EOPNOTSUPP: return IoKind::Unsupported;
    case ENOMEM: return IoKind::OutOfMemory;
    case EINPROGRESS: return IoKind::InProgress;
    default: return IoKind::Uncategorized;
  }
}

namespace {

// Both views point at string literals, so what the lookup functions return stays valid for the
// whole run.
struct KindText {
  std::string_view name;
  std::string_view description;
};

// Indexed by IoKind; keep in declaration order.
constexpr KindText kKindTexts[] = {
    {"NotFound", "entity not found"},
    {"PermissionDenied", "permission denied"},
    {"ConnectionRefused", "connection refused"},
    {"ConnectionReset", "connection reset"},
    {"HostUnreachable", "host unreachable"},
    {"NetworkUnreachable", "network unreachable"},
    {"ConnectionAborted", "connection aborted"},
    {"NotConnected", "not connected"},
    {"AddrInUse", "address in use"},
    {"AddrNotAvailable", "address not available"},
    {"NetworkDown", "network down"},
    {"BrokenPipe", "broken pipe"},
    {"AlreadyExists", "entity already exists"},
    {"WouldBlock", "operation would block"},
    {"NotADirectory", "not a directory"},
    {"IsADirectory", "is a directory"},
    {"DirectoryNotEmpty", "directory not empty"},
    {"ReadOnlyFilesystem", "read-only filesystem or storage medium"},
    {"FilesystemLoop", "filesystem loop or indirection limit (e.g. symlink loop)"},
    {"StaleNetworkFileHandle", "stale network file handle"},
    {"InvalidInput", "invalid input parameter"},
    {"TimedOut", "timed out"},
    {"StorageFull", "no storage space"},
    {"NotSeekable", "seek on unseekable file"},
    {"QuotaExceeded", "quota exceeded"},
    {"FileTooLarge", "file too large"},
    {"ResourceBusy", "resource busy"},
    {"ExecutableFileBusy", "executable file busy"},
    {"Deadlock", "deadlock"},
    {"CrossesDevices", "cross-device link or rename"},
    {"TooManyLinks", "too many links"},
    {"InvalidFilename", "invalid filename"},
    {"ArgumentListTooLong", "argument list too long"},
    {"Interrupted", "operation interrupted"},
    {"Unsupported", "unsupported"},
    {"OutOfMemory", "out of memory"},
    {"InProgress", "in progress"},
    {"Uncategorized", "uncategorized error"},
    {"InvalidData", "invalid data"},
    {"WriteZero", "write zero"},
    {"UnexpectedEof", "unexpected end of file"},
    {"Other", "other error"},
};
// Catches an entry added on one side only, provided Other stays the last enumerator. It compares
// counts, not order: two swapped rows would still compile and give wrong names.
static_assert(std::size(kKindTexts) == static_cast<std::size_t>(IoKind::Other) + 1);

}  // namespace

// The index is not checked, so kind must be a declared enumerator.
std::string_view io_kind_name(IoKind kind) { return kKindTexts[static_cast<std::size_t>(kind)].name; }

std::string_view io_kind_description(IoKind kind) {
  return kKindTexts[static_cast<std::size_t>(kind)].description;
}

// The code should be nonzero: with 0, display() and debug() would treat the result as raised by
// the process, and debug() would drop the operation and path.
IoError IoError::from_errno(int code, std::string_view operation, std::string_view path) {
  IoError e;
  e.code_ = code;
  e.kind_ = io_kind_from_errno(code);
  // Needed just until the message is copied into the string member, so the result never points
  // into this local array.
  char buffer[256];
  // GNU strerror_r returns the message, possibly not in buffer.
  e.message_ = ::strerror_r(code, buffer, sizeof buffer);
  e.operation_ = operation;
  e.path_ = path;
  return e;
}

// Operation and path stay empty, so io_path() gives nullopt and display_at() adds nothing.
IoError IoError::custom(IoKind kind, std::string message) {
  IoError e;
  e.kind_ = kind;
  e.message_ = std::move(message);
  return e;
}

std::string IoError::display() const {
  if (code_ == 0) return message_;
  return fmt::format("{} (os error {})", message_, code_);
}

std::string IoError::display_at() const {
  auto text = display();
  // A plain substring search, which keeps a path already in the message from being shown twice.
  // For ENOENT on "/tmp/x" the text lacks it, so the result is: No such file or directory (os
  // error 2) at "/tmp/x".
  if (path_.empty() || text.find(path_) != std::string::npos) return text;
  return fmt::format("{} at {}", text, quote(path_));
}

std::string IoError::debug() const {
  if (code_ == 0) {
    // The doubled braces are fmt's escape for literal ones.
    return fmt::format("Custom {{ kind: {}, error: {} }}", io_kind_name(kind_), quote(message_));
  }
  // The brace opened here is closed by the last append, after the optional fields; each of those
  // brings its own leading comma, so leaving one out needs no clean-up.
  std::string out = fmt::format("Os {{ code: {}, kind: {}, message: {}", code_, io_kind_name(kind_),
                                quote(message_));
  if (!operation_.empty()) out += fmt::format(", operation: {}", quote(operation_));
  if (!path_.empty()) out += fmt::format(", path: {}", quote(path_));
  out += " }";
  return out;
}

}  // namespace tarvik::util
