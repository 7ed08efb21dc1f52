// ClockTrait: the source of the current UTC time, so that components whose
// behaviour depends on the time (token age, change probes, defaults of
// records) can be tested with a fixed or moving clock. Waits are not part of
// it: components take their time limits and retry waits as constructor values.
//
// Implementations must be safe to call from any thread.
#pragma once

#include "util/time.hpp"

namespace tarvik::util {

class ClockTrait {
 public:
  virtual ~ClockTrait() = default;
  virtual UtcTime now() const = 0;
};

// The system clock.
class SystemClock final : public ClockTrait {
 public:
  UtcTime now() const override { return UtcTime::now(); }
  // A process-wide instance for callers that are given no clock.
  static const SystemClock& instance() {
    static const SystemClock clock;
    return clock;
  }
};

}  // namespace tarvik::util
