// The shape every error enumeration of the system is built with.
//
// An enumeration is a set of variant structs, one per way its component can
// fail, and ErrorEnum, which gives it its four accessors from what each
// variant says about itself:
//
//   struct CommonErrorsVariants {
//     struct IOError {
//       util::IoError inner;
//       static constexpr VariantText text{"IOError", "io error {}"};
//     };
//     struct MissingParentPathError {
//       static constexpr VariantText text{"MissingParentPathError", "parent path is none"};
//     };
//     using Variant = std::variant<IOError, MissingParentPathError>;
//   };
//   class CommonErrors : public ErrorEnum<CommonErrorsVariants> {
//    public:
//     using ErrorEnum::ErrorEnum;
//   };
//
// A variant has one of three forms, and its form decides its renderings:
//   - plain (no data): display is `text.display`, debug is `text.name`;
//   - wrapping (a member `inner`, another error): display is `text.display`
//     with the inner error's display text in place of "{}", debug is
//     `Name(inner debug)`; the inner error is its cause, and the enumeration
//     is made implicitly from the inner error's type (so that TK_TRY turns a
//     lower error into it) unless `text.made` is Made::Explicitly;
//   - record (a member function fields(), its data in debug form): display
//     is `text.display` with the fields' debug forms in place of the "{}"s,
//     in order (a field beyond the last "{}" is left out), debug is
//     `Name { field: value, ... }`; a record names no cause and is always
//     built explicitly.
// A variant whose display text follows none of these rules defines its own
// display() member.
//
// display() (the user-facing text), debug() (the form used in logs),
// has_cause(), cause_texts() (the display texts of the chain of causes,
// outermost first; util::GeneralError::wrap uses them for its "Caused by:"
// list), known_cause() (util::KnownCause, handed up from the inner error,
// or given by a variant's own known_cause() member)
// and io_path() with display_at() (the path of a file-system failure down the
// chain) come from ErrorEnum. An enumeration built with Shown::DebugOnly has
// no display(); fmt formats it with "{:?}" only. Callers branch on
// variant(), never on the text.
//
// All types are plain values; any thread may use them.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "util/error.hpp"

namespace tarvik::errors {

// Whether a wrapping variant is made implicitly from its inner error's type.
enum class Made : std::uint8_t { FromCause, Explicitly };

// What a variant says about itself: the name its debug form opens with, the
// text its display form is made from, and how it is made.
struct VariantText {
  std::string_view name;
  std::string_view display = {};
  Made made = Made::FromCause;
};

// One field of a record variant: its name and its value in debug form.
struct Field {
  std::string_view name;
  std::string debug;
};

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

// The debug form of a field value: a text in quotes, an optional as
// Some(..) or None, an error or record by its own debug().
std::string debug_field(const std::string& value);
std::string debug_field(const std::optional<std::string>& value);
std::string debug_field(const std::optional<std::uint16_t>& value);
template <typename R>
  requires requires(const R& r) { r.debug(); }
std::string debug_field(const R& value) {
  return value.debug();
}
template <typename R>
  requires requires(const R& r) { r.debug(); }
std::string debug_field(const std::optional<R>& value) {
  return value ? fmt::format("Some({})", value->debug()) : std::string("None");
}

// Whether the enumeration has a display text.
enum class Shown : std::uint8_t { Displayed, DebugOnly };

namespace detail {

// A visitor made of lambdas, one per variant struct.
template <typename... Fs>
struct Overloaded : Fs... {
  using Fs::operator()...;
};
template <typename... Fs>
Overloaded(Fs...) -> Overloaded<Fs...>;

template <typename V>
concept Record = requires(const V& v) { v.fields(); };
template <typename V>
concept Wrapping = requires(const V& v) { v.inner; } && !Record<V>;

// How a wrapping variant V relates to a type E it may be made from: E is its
// inner type, or E is derived from it (a channel's send failure from
// util::SendError). Only variants made implicitly count. Conversions through
// another enumeration do not: they would wrap an error in a variant that
// does not name it.
enum class Match : std::uint8_t { None, Converts, Exact };

template <typename V, typename E>
consteval Match match() {
  if constexpr (Wrapping<V>) {
    using Inner = std::remove_cvref_t<decltype(std::declval<const V&>().inner)>;
    if (V::text.made != Made::FromCause) return Match::None;
    if (std::same_as<Inner, E>) return Match::Exact;
    if (std::derived_from<E, Inner>) return Match::Converts;
  }
  return Match::None;
}

// The number of alternatives of Var that match E as `m`.
template <typename E, typename Var, Match m>
inline constexpr int kMatches = 0;
template <typename E, typename... Vs, Match m>
inline constexpr int kMatches<E, std::variant<Vs...>, m> = (int{match<Vs, E>() == m} + ...);

// The alternative E makes: the one whose inner type E is; else the one whose
// inner type E is derived from, when there is only one.
template <typename E, typename Var>
inline constexpr Match kMadeBy =
    kMatches<E, Var, Match::Exact> == 1                                              ? Match::Exact
    : kMatches<E, Var, Match::Exact> == 0 && kMatches<E, Var, Match::Converts> == 1 ? Match::Converts
                                                                                      : Match::None;

template <typename E, Match m, typename V, typename... Rest>
struct FirstMatch {
  using type = std::conditional_t<match<V, E>() == m, V, typename FirstMatch<E, m, Rest...>::type>;
};
template <typename E, Match m, typename V>
struct FirstMatch<E, m, V> {
  using type = V;
};
template <typename E, typename Var>
struct MadeFrom;
template <typename E, typename... Vs>
struct MadeFrom<E, std::variant<Vs...>> {
  using type = typename FirstMatch<E, kMadeBy<E, std::variant<Vs...>>, Vs...>::type;
};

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

std::string format_fields(std::string_view text, const std::vector<Field>& fields);
std::string debug_record(std::string_view name, const std::vector<Field>& fields);

template <typename V>
std::string display_of(const V& v) {
  if constexpr (requires { v.display(); }) {
    return v.display();
  } else if constexpr (Record<V>) {
    return format_fields(V::text.display, v.fields());
  } else if constexpr (Wrapping<V>) {
    return fmt::format(fmt::runtime(V::text.display), v.inner.display());
  } else {
    return std::string(V::text.display);
  }
}

template <typename V>
std::string debug_of(const V& v) {
  if constexpr (Record<V>) {
    return debug_record(V::text.name, v.fields());
  } else if constexpr (Wrapping<V>) {
    return fmt::format("{}({})", V::text.name, v.inner.debug());
  } else {
    return std::string(V::text.name);
  }
}

template <typename V>
std::vector<std::string> causes_of(const V& v) {
  if constexpr (Wrapping<V>) {
    std::vector<std::string> out{cause_text(v.inner)};
    if constexpr (requires { v.inner.cause_texts(); }) {
      for (auto& text : v.inner.cause_texts()) out.push_back(std::move(text));
    }
    return out;
  } else {
    return {};
  }
}

template <typename V>
std::optional<util::KnownCause> known_cause_of(const V& v) {
  if constexpr (requires { v.known_cause(); }) {
    return v.known_cause();
  } else if constexpr (Wrapping<V>) {
    if constexpr (requires { v.inner.known_cause(); }) return v.inner.known_cause();
  }
  return std::nullopt;
}

// The path of a file-system failure the variant wraps, at any depth
// (util::IoError::io_path at the bottom of the chain).
template <typename V>
std::optional<std::string> io_path_of(const V& v) {
  if constexpr (Wrapping<V>) {
    if constexpr (requires { v.inner.io_path(); }) return v.inner.io_path();
  }
  return std::nullopt;
}

}  // namespace detail

// The accessors of an enumeration whose variant structs are the members of
// `Variants` (with `Variants::Variant` the std::variant of them all).
template <typename Variants, Shown kShown = Shown::Displayed>
class ErrorEnum : public Variants {
 public:
  using Variant = typename Variants::Variant;

  template <typename V>
    requires AlternativeOf<V, Variant>
  ErrorEnum(V v) : v_(std::move(v)) {}
  // From the inner error of the one wrapping variant made from it.
  template <typename E>
    requires(detail::kMadeBy<E, Variant> != detail::Match::None)
  ErrorEnum(E e) : v_(typename detail::MadeFrom<E, Variant>::type{std::move(e)}) {}

  const Variant& variant() const { return v_; }

  std::string display() const
    requires(kShown == Shown::Displayed)
  {
    return std::visit([](const auto& v) { return detail::display_of(v); }, v_);
  }
  std::string debug() const {
    return std::visit([](const auto& v) { return detail::debug_of(v); }, v_);
  }
  bool has_cause() const {
    return std::visit([](const auto& v) { return detail::Wrapping<std::remove_cvref_t<decltype(v)>>; }, v_);
  }
  std::vector<std::string> cause_texts() const {
    return std::visit([](const auto& v) { return detail::causes_of(v); }, v_);
  }
  // The known cause somewhere down the chain, if any.
  std::optional<util::KnownCause> known_cause() const {
    return std::visit([](const auto& v) { return detail::known_cause_of(v); }, v_);
  }
  // The path of the file-system failure down the chain, when one is known
  // (a chain that passes through a util::GeneralError keeps only texts).
  std::optional<std::string> io_path() const {
    return std::visit([](const auto& v) { return detail::io_path_of(v); }, v_);
  }
  // display(), followed by io_path() when it is known and the text does not
  // name it yet: the form a user is shown, as util::IoError::display_at.
  std::string display_at() const
    requires(kShown == Shown::Displayed)
  {
    auto text = display();
    const auto path = io_path();
    if (!path || text.find(*path) != std::string::npos) return text;
    return fmt::format("{} at {}", text, util::quote(*path));
  }

 private:
  Variant v_;
};

}  // namespace tarvik::errors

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
