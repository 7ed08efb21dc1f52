// A bound of the program that an end-to-end test may shorten through an
// environment variable (test_settings.hpp reads them).
//
// A plain function; any thread may call it.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tarvik::util {

// `text` (a whole number of milliseconds) when it is below `fallback`, else
// `fallback`. It never lengthens a bound, so the variable cannot make a wait
// longer than the program's own.
[[nodiscard]] std::chrono::milliseconds shortened_bound(std::optional<std::string_view> text,
                                                        std::chrono::milliseconds fallback);


}  // namespace tarvik::util
