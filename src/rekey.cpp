#include "rekey.hpp"

namespace tarvik::rekey {

bool should_rekey(const types::Token& token, const util::ClockTrait& clock) {
  constexpr std::int64_t kMaxAgeSeconds = 3600;
  auto now = clock.now();
  // Whole seconds and nanoseconds of the age, without overflow over the
  // whole range of UtcTime.
  std::int64_t seconds = now.unix_seconds() - token.generated.unix_seconds();
  std::int64_t nanos = static_cast<std::int64_t>(now.nanos()) - static_cast<std::int64_t>(token.generated.nanos());
  if (nanos < 0) {
    seconds -= 1;
    nanos += 1'000'000'000;
  }
  return seconds > kMaxAgeSeconds || (seconds == kMaxAgeSeconds && nanos > 0);
}

}  // namespace tarvik::rekey
