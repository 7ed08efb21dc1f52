// Error plumbing shared by every module.
//
// The system reports failures as values: a fallible function returns
// std::expected<T, E> with E the error type of its component. This header
// holds what those error types are made of:
//   - TK_TRY, the propagation macro;
//   - quote(), the debug form of a text (double quotes, escapes);
//   - the errors that come from outside our own code and that the component
//     error types wrap: IoError (a failed system call), GeneralError (a
//     message with an optional chain of causes), and small leaf errors for
//     time-outs, closed channels, JSON, HTTP transport, SQL and row mapping.
//
// Every error type here offers display() (the user-facing text) and debug()
// (the detailed form used in logs), and is formattable with fmt: "{}" gives
// display(), "{:?}" gives debug().
//
// All types are plain values; any thread may use them.
#pragma once

#include <cerrno>
#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

// Unwraps a std::expected or returns its error from the enclosing function,
// converted through the wrap constructor of the caller's error type.
#define TK_TRY(...)                                                   \
  __extension__({                                                     \
    auto&& tk_r_ = (__VA_ARGS__);                                     \
    if (!tk_r_) return std::unexpected(std::move(tk_r_).error());     \
    std::move(tk_r_).value();                                         \
  })

namespace tarvik::util {

// The debug form of a text: in double quotes, with backslash, double quote
// and control characters (C0, DEL and the C1 range U+0080..U+009F) escaped
// by a backslash (\n, \r, \t, \0, else \u{..}).
std::string quote(std::string_view text);

// Some(<debug of value>) or None.
std::string debug_optional_text(const std::optional<std::string>& value);

// Anything with display() and debug().
template <typename E>
concept Displayable = requires(const E& e) {
  { e.display() } -> std::convertible_to<std::string>;
  { e.debug() } -> std::convertible_to<std::string>;
};

// A cause of failure the command line knows a remedy for (cli_failure.hpp).
// The error that recognises it from its own value sets it (the keychain from
// which call failed, the instance lock from flock's answer, a transport
// failure from its kind), and every wrapping error hands it on, so the
// outermost error of a chain still tells it without its text being read.
enum class KnownCause : std::uint8_t {
  NoSecretService,     // no Secret Service answers on the session bus
  LockedKeyring,       // the keyring is locked and nobody unlocked it
  ServiceUnreachable,  // the storage service could not be reached at all
  AnotherHelper,       // another tarvik-helper of this user holds the lock
};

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

// A message, optionally made from another error. Displays as its message;
// the debug form adds the chain of causes:
//   message
//
//   Caused by:
//       cause
// (with several causes each line is numbered "0: ", "1: ", ...).
class GeneralError {
 public:
  explicit GeneralError(std::string message) : message_(std::move(message)) {}

  // A general error whose message is `message` and whose cause is `inner`.
  // The known cause of `inner` is kept.
  template <Displayable E>
  static GeneralError wrap(std::string message, const E& inner) {
    GeneralError e(std::move(message));
    e.causes_.push_back(inner.display());
    if constexpr (requires { inner.cause_texts(); }) {
      for (auto& c : inner.cause_texts()) e.causes_.push_back(c);
    }
    e.known_cause_ = known_cause_of(inner);
    return e;
  }
  // A general error that stands for `inner` itself: same display text, same
  // known cause.
  template <Displayable E>
  static GeneralError from(const E& inner) {
    GeneralError e(inner.display());
    if constexpr (requires { inner.cause_texts(); }) e.causes_ = inner.cause_texts();
    e.known_cause_ = known_cause_of(inner);
    return e;
  }
  // This error, known to come from `cause` (nullopt: from nothing known).
  GeneralError with_known_cause(std::optional<KnownCause> cause) && {
    known_cause_ = cause;
    return std::move(*this);
  }

  const std::string& message() const { return message_; }
  // Display texts of the causes, outermost first.
  const std::vector<std::string>& cause_texts() const { return causes_; }
  std::optional<KnownCause> known_cause() const { return known_cause_; }

  std::string display() const { return message_; }
  std::string debug() const;

 private:
  template <typename E>
  static std::optional<KnownCause> known_cause_of(const E& inner) {
    if constexpr (requires { inner.known_cause(); }) {
      return inner.known_cause();
    } else {
      return std::nullopt;
    }
  }

  std::string message_;
  std::vector<std::string> causes_;
  std::optional<KnownCause> known_cause_;
};

// A request or a response body did not finish within its time limit.
struct ElapsedError {
  std::string display() const { return "deadline has elapsed"; }
  std::string debug() const { return "Elapsed(())"; }
};

// A message could not be handed to a channel: its receiving side is gone.
struct SendError {
  std::string display() const { return "channel closed"; }
  std::string debug() const { return "SendError { .. }"; }
};

// A path was not made relative to a base that is not its prefix.
struct RelativePathError {
  std::string display() const { return "prefix not found"; }
  std::string debug() const { return "StripPrefixError(())"; }
};

// A text could not be read as an unsigned integer.
struct ParseIntError {
  std::string message;  // e.g. "invalid digit found in string"
  std::string display() const { return message; }
  std::string debug() const { return fmt::format("ParseIntError {{ message: {} }}", quote(message)); }
};

// Bytes that are not valid UTF-8.
struct FromUtf8Error {
  std::size_t valid_up_to = 0;
  std::string display() const {
    return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", valid_up_to);
  }
  std::string debug() const {
    return fmt::format("FromUtf8Error {{ valid_up_to: {} }}", valid_up_to);
  }
};

// A date or time text that does not parse. The message names the kind of
// failure ("input contains invalid characters", "premature end of input", ...).
struct DateTimeParseError {
  std::string message;
  std::string display() const { return message; }
  std::string debug() const { return fmt::format("ParseError({})", quote(message)); }
};

// A JSON document that could not be read into a record. The message never
// holds an excerpt of the input (it may carry a secret): only what went wrong
// and where.
struct JsonError {
  std::string message;
  std::size_t line = 0;
  std::size_t column = 0;
  std::string display() const;
  std::string debug() const;
};

// A failure of the HTTP client: connection, TLS, protocol or body.
struct TransportError {
  enum class Kind : std::uint8_t { Connect, Timeout, Protocol, Body, Builder, Other };
  Kind kind = Kind::Other;
  std::string message;
  // True when the service could not be reached at all (name resolution,
  // connection or TLS set-up): callers report it as "ENETUNREACH".
  bool is_connect() const { return kind == Kind::Connect; }
  std::optional<KnownCause> known_cause() const {
    return is_connect() ? std::optional(KnownCause::ServiceUnreachable) : std::nullopt;
  }
  std::string display() const { return message; }
  std::string debug() const;
};

// A failure reported by the database layer: SQLite's extended result code and
// message, or one of the layer's own kinds. Callers branch on kind(), never on
// the text.
struct SqlError {
  enum class Kind : std::uint8_t {
    Sqlite,             // SQLite returned an error; see extended_code
    NoRows,             // a statement that must return a row returned none
    InvalidParameter,   // a named parameter the statement does not have
    ParameterCount,     // wrong number of parameters
    InvalidColumn,      // a column name or index the result does not have
    InvalidType,        // a column value of another type than asked
    InvalidPath,        // a database name that cannot be a file name
  };
  Kind kind = Kind::Sqlite;
  int extended_code = 0;
  std::string message;

  bool is_no_rows() const { return kind == Kind::NoRows; }
  std::string display() const;
  std::string debug() const;
};

// A database row that could not be turned into a record.
struct RowMappingError {
  std::string message;
  std::string display() const { return message; }
  std::string debug() const { return fmt::format("RowMappingError({})", quote(message)); }
};

// Returns errno as an IoError for the named operation and path.
inline IoError last_io_error(std::string_view operation, std::string_view path = {}) {
  return IoError::from_errno(errno, operation, path);
}

}  // namespace tarvik::util

// "{}" prints display(), "{:?}" prints debug(), for every Displayable type.
template <tarvik::util::Displayable E>
struct fmt::formatter<E> {
  bool debug_ = false;
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it != ctx.end() && *it == '?') {
      debug_ = true;
      ++it;
    }
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for an error");
    return it;
  }
  template <typename Ctx>
  auto format(const E& e, Ctx& ctx) const {
    auto text = debug_ ? e.debug() : e.display();
    return fmt::format_to(ctx.out(), "{}", text);
  }
};
