// A message with an optional chain of causes: the error of the places that
// only pass a failure on.
//
// All types are plain values; any thread may use them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/error.hpp"

namespace tarvik::util {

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

}  // namespace tarvik::util
