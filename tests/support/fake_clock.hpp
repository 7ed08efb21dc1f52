// A clock that stands still until a test moves it.
#pragma once

#include <mutex>

#include "util/clock.hpp"

namespace tarvik::testing {

class FakeClock final : public util::ClockTrait {
 public:
  explicit FakeClock(util::UtcTime start = util::UtcTime::from_civil(2025, 3, 1, 9, 0, 0).value())
      : now_(start) {}
  util::UtcTime now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void set(util::UtcTime t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  void advance_seconds(std::int64_t seconds) {
    std::lock_guard lock(mu_);
    now_ = now_.plus_seconds(seconds).value();
  }

 private:
  mutable std::mutex mu_;
  util::UtcTime now_;  // guarded by mu_
};

}  // namespace tarvik::testing
