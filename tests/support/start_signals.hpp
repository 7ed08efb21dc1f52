// The signals that must end sync-service with status 0 while its start-up
// waits between tries: each as it comes, and as a script's `cmd &` leaves it
// (ignored when the helper starts).
#pragma once

#include <csignal>
#include <string_view>

namespace tarvik::testing {

struct StartSignalCase {
  std::string_view name;
  int signal;
  bool inherited_ignored;
};

inline constexpr StartSignalCase kStartSignalCases[] = {
    {"SIGINT", SIGINT, false},
    {"SIGTERM", SIGTERM, false},
    {"SIGINT inherited as ignored", SIGINT, true},
    {"SIGTERM inherited as ignored", SIGTERM, true},
};

}  // namespace tarvik::testing
