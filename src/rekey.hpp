// The re-key rule: a token is due for a new secret once its secret is more
// than an hour old. The sync pass asks it before each pass and re-keys the
// token through the service client when it answers true.
//
// A pure function of the token and the clock; any thread may call it.
#pragma once

#include "types.hpp"
#include "util/clock.hpp"

namespace tarvik::rekey {

// True when now - token.generated is more than 3600 seconds, to the
// nanosecond: exactly 3600 s is not due, 3600 s and 1 ns is. A `generated`
// in the future is never due.
bool should_rekey(const types::Token& token, const util::ClockTrait& clock = util::SystemClock::instance());

}  // namespace tarvik::rekey
