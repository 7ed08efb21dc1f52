// Errors of the service client, and the small toolkit every error
// enumeration of the system is built with.
//
// `ApiErrors` is the error of every operation of the service client: a request
// that was not sent or not answered in time, a missing token, a body that was
// not readable, and one variant per service operation that the service
// refused, carrying the HTTP status or the service's own error code.
// `NewFileErrInfo` and `NewFileVersionErrInfo` add the details of a failed file
// creation. Higher layers wrap `ApiErrors` in their `ClientError` variants
// (errors.hpp).
//
// The shape shared by all enumerations (here and in errors.hpp):
//   - one nested struct per variant, named as the variant; a wrapped error
//     sits in the member `inner`, other data in named fields;
//   - display(): the fixed text of the variant; debug(): `Name`,
//     `Name(inner debug)` or `Name { field: value, ... }`;
//   - has_cause() / cause_texts(): whether the variant names its wrapped error
//     as cause, and the display texts of the chain of causes, outermost first
//     (util::GeneralError::wrap uses them for its "Caused by:" list);
//   - implicit construction from each variant struct and from each wrapped
//     type that marks a cause, so that TK_TRY turns a lower error into the
//     wrapping variant.
// Callers branch on variant(), never on the text.
//
// All types are plain values; any thread may use them.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "util/error.hpp"

namespace tarvik::errors {

// True when V is one of the alternatives of the std::variant Var. The
// enumerations accept exactly their own variant structs through it, so no
// other type slips in through std::variant's converting constructor.
template <typename V, typename Var>
inline constexpr bool kIsAlternative = false;
template <typename V, typename... Ts>
inline constexpr bool kIsAlternative<V, std::variant<Ts...>> = (std::same_as<V, Ts> || ...);
template <typename V, typename Var>
concept AlternativeOf = kIsAlternative<std::remove_cvref_t<V>, Var>;

// A value shown only in its debug form: the records carried by variants, and
// the conflict enumerations. fmt formats them with "{:?}" only.
template <typename E>
concept DebugOnly = requires(const E& e) {
  { e.debug() } -> std::convertible_to<std::string>;
} && !requires(const E& e) { e.display(); };

namespace detail {

template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

// The text a cause shows in a chain: its display text, or its debug form when
// it has no display text.
template <typename E>
std::string cause_text(const E& e) {
  if constexpr (DebugOnly<E>) {
    return e.debug();
  } else {
    return e.display();
  }
}

// `inner` followed by its own causes, outermost first.
template <typename E>
std::vector<std::string> chain_from(const E& inner) {
  std::vector<std::string> out{cause_text(inner)};
  if constexpr (requires { inner.cause_texts(); }) {
    for (auto& text : inner.cause_texts()) out.push_back(std::move(text));
  }
  return out;
}

// Visitors over a variant struct: a struct with `inner` wraps its cause.
// A variant that holds an error in `inner` without naming it as cause
// overrides these with its own overload.
struct CauseChain {
  template <typename V>
  std::vector<std::string> operator()(const V& v) const {
    if constexpr (requires { v.inner; }) {
      return chain_from(v.inner);
    } else {
      return {};
    }
  }
};
struct HasInner {
  template <typename V>
  bool operator()(const V& v) const {
    return requires { v.inner; };
  }
};

// `Name(inner debug)`.
template <typename E>
std::string debug_wrapped(std::string_view name, const E& inner) {
  return fmt::format("{}({})", name, inner.debug());
}

// Some(N) or None.
std::string debug_optional_number(const std::optional<std::uint16_t>& value);

// Some(<record's debug form>) or None.
template <typename R>
std::string debug_optional_record(const std::optional<R>& value) {
  return value ? fmt::format("Some({})", value->debug()) : std::string("None");
}

}  // namespace detail
}  // namespace tarvik::errors

namespace tarvik::client {

// Details of a failed file creation. `code` is the HTTP status as three digits,
// a blank and its reason phrase ("404 Not Found"). Shown only in debug form.
struct NewFileErrInfo {
  std::string code;
  std::string space_id;
  std::string parent_id;
  std::string file_path;
  std::string debug() const;
};

// Details of a failed new file version; `code` as in NewFileErrInfo.
struct NewFileVersionErrInfo {
  std::string code;
  std::string space_id;
  std::string node_id;
  std::string file_path;
  std::string debug() const;
};

// The error of every service-client operation.
//
// Field kinds: a status is an optional HTTP status; a code is an optional text
// holding the service's own error code, the HTTP status as three digits or a
// code the client sets itself. Which operation raises which variant, and what
// its fields hold, is documented at the operation.
//
// Implicit conversions: from util::ElapsedError (to `Elapsed`, the time limit
// of a request; the time limit of a response body is built explicitly as
// `StreamElapsed`), util::JsonError, util::TransportError, util::IoError,
// util::DateTimeParseError, util::FromUtf8Error and util::GeneralError.
class ApiErrors {
 public:
  using Status = std::optional<std::uint16_t>;
  using Code = std::optional<std::string>;
  using Text = std::optional<std::string>;

  struct Elapsed { util::ElapsedError inner; };
  struct StreamElapsed { util::ElapsedError inner; };
  struct NoneTokenError {};
  struct JsonError { util::JsonError inner; };
  struct LoginError { Status status_code = std::nullopt; };
  // `rpath` is not shown in the display text.
  struct BulkGetNodeTreesError {
    Code status_code = std::nullopt;
    Text message = std::nullopt;
    Text rpath = std::nullopt;
  };
  struct BulkGetSpaceGroupsLastUpdateError {
    Status status_code = std::nullopt;
    Text message = std::nullopt;
  };
  struct GroupsError { Status status_code = std::nullopt; };
  struct SpacesError { Status status_code = std::nullopt; };
  struct DeleteNodeError { Status status_code = std::nullopt; };
  struct NewFolderError { Code status_code = std::nullopt; };
  // `max_size` is not shown in the display text.
  struct InitiateUploadError {
    Code status_code = std::nullopt;
    Text max_size = std::nullopt;
  };
  struct RenameNodeError { Code status_code = std::nullopt; };
  struct RekeyError { Status status_code = std::nullopt; };
  struct SubmitMFACodeError {
    Status status_code = std::nullopt;
    Text message = std::nullopt;
  };
  struct DownloadNodeError {
    Code status_code = std::nullopt;
    Text message = std::nullopt;
  };
  struct UploadDataError { Code status_code = std::nullopt; };
  struct NewFileError {
    Status status_code = std::nullopt;
    Text message = std::nullopt;
    std::optional<NewFileErrInfo> error_info = std::nullopt;
  };
  struct NewFileVersionError {
    Status status_code = std::nullopt;
    Text message = std::nullopt;
    std::optional<NewFileVersionErrInfo> error_info = std::nullopt;
  };
  struct TransportError { util::TransportError inner; };
  struct IOError { util::IoError inner; };
  struct DateTimeParseError { util::DateTimeParseError inner; };
  struct FromUtf8Error { util::FromUtf8Error inner; };
  struct OtherError { util::GeneralError inner; };

  using Variant = std::variant<Elapsed, StreamElapsed, NoneTokenError, JsonError, LoginError,
                               BulkGetNodeTreesError, BulkGetSpaceGroupsLastUpdateError, GroupsError,
                               SpacesError, DeleteNodeError, NewFolderError, InitiateUploadError,
                               RenameNodeError, RekeyError, SubmitMFACodeError, DownloadNodeError,
                               UploadDataError, NewFileError, NewFileVersionError, TransportError,
                               IOError, DateTimeParseError, FromUtf8Error, OtherError>;

  template <typename V>
    requires errors::AlternativeOf<V, Variant>
  ApiErrors(V v) : v_(std::move(v)) {}
  ApiErrors(util::ElapsedError e) : v_(Elapsed{e}) {}
  ApiErrors(util::JsonError e) : v_(JsonError{std::move(e)}) {}
  ApiErrors(util::TransportError e) : v_(TransportError{std::move(e)}) {}
  ApiErrors(util::IoError e) : v_(IOError{std::move(e)}) {}
  ApiErrors(util::DateTimeParseError e) : v_(DateTimeParseError{std::move(e)}) {}
  ApiErrors(util::FromUtf8Error e) : v_(FromUtf8Error{e}) {}
  ApiErrors(util::GeneralError e) : v_(OtherError{std::move(e)}) {}

  const Variant& variant() const { return v_; }
  std::string display() const;
  std::string debug() const;
  bool has_cause() const;
  std::vector<std::string> cause_texts() const;

 private:
  Variant v_;
};

}  // namespace tarvik::client

// "{:?}" prints the debug form of a DebugOnly value; "{}" does not compile
// for them, since they have no display text.
template <tarvik::errors::DebugOnly E>
struct fmt::formatter<E> {
  constexpr auto parse(fmt::format_parse_context& ctx) {
    auto it = ctx.begin();
    if (it == ctx.end() || *it != '?') throw fmt::format_error("this value has only a debug form: use {:?}");
    ++it;
    if (it != ctx.end() && *it != '}') throw fmt::format_error("invalid format for a debug form");
    return it;
  }
  template <typename Ctx>
  auto format(const E& e, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "{}", e.debug());
  }
};
