// Matchers for std::expected results.
//
//   EXPECT_THAT(r, HasValue(Eq(3)));
//   EXPECT_THAT(r, HasError(VariantWith<DBErrors::NoRowsError>(_)));
//
// HasError applies its matcher to error().variant() when the error type has
// one (our component error types), else to error() itself.
#pragma once

#include <expected>
#include <ostream>
#include <string>

#include <gmock/gmock.h>

namespace tarvik::testing {

template <typename E>
decltype(auto) error_subject(const E& e) {
  if constexpr (requires { e.variant(); }) {
    return e.variant();
  } else {
    return (e);
  }
}

MATCHER_P(HasValue, inner, "holds a matching value") {
  if (!arg.has_value()) {
    if constexpr (requires { arg.error().debug(); }) {
      *result_listener << "holds the error " << arg.error().debug();
    } else {
      *result_listener << "holds an error";
    }
    return false;
  }
  if constexpr (std::is_void_v<typename std::remove_cvref_t<decltype(arg)>::value_type>) {
    return true;
  } else {
    using Value = typename std::remove_cvref_t<decltype(arg)>::value_type;
    return ::testing::ExplainMatchResult(::testing::SafeMatcherCast<const Value&>(inner), *arg,
                                         result_listener);
  }
}

MATCHER_P(HasError, inner, "holds a matching error") {
  if (arg.has_value()) {
    *result_listener << "holds a value";
    return false;
  }
  if constexpr (requires { arg.error().debug(); }) {
    *result_listener << "error " << arg.error().debug() << " ";
  }
  return ::testing::ExplainMatchResult(inner, error_subject(arg.error()), result_listener);
}

// Succeeds for a std::expected<void, E> (or any expected) that holds a value.
MATCHER(IsOk, "holds a value") {
  if (arg.has_value()) return true;
  if constexpr (requires { arg.error().debug(); }) *result_listener << "holds the error " << arg.error().debug();
  return false;
}

// The error's display text, or a marker when the result holds a value.
template <typename T, typename E>
std::string error_text(const std::expected<T, E>& result) {
  return result.has_value() ? std::string("<holds a value>") : result.error().display();
}

// The value, or a recorded test failure and a default value.
template <typename T, typename E>
T value_or_fail(std::expected<T, E> result) {
  if (result.has_value()) return std::move(result).value();
  ADD_FAILURE() << "holds the error " << result.error().debug();
  return T{};
}

}  // namespace tarvik::testing
