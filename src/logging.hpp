// The process-wide logger.
//
// One line per record on standard output:
//   [2024-05-01T08:15:30.042Z INFO  tarvik_helper::sync] message
// with the brackets in bright black and the level in its colour (always, also
// when standard output is no terminal); continuation lines of a multi-line
// message are indented by four blanks. Every other control character (C0,
// DEL, C1) and every byte that is not part of well-formed UTF-8 is written as
// \xNN (two lower-case hex digits), so names and texts from outside cannot
// move the cursor, recolour the terminal or forge a record. Each record is
// written with a single write, so lines of different threads never mix.
//
// The filter comes from the environment variable TARVIK_LOG, read once by
// init_from_env(): comma-separated directives, each `level` (all targets) or
// `target=level` (targets that begin with `target`); the longest matching
// target prefix wins; levels are error, warn, info, debug, trace and off.
// Unset, or before init, only errors pass.
//
// Thread-safe: any thread may log at any time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "util/time.hpp"

namespace tarvik::logging {

enum class Level : std::uint8_t { Error = 1, Warn, Info, Debug, Trace };

// A parsed filter: the default level and per-target prefixes. A level of
// std::nullopt means "off".
class Filter {
 public:
  // Only errors pass.
  Filter();
  // Parses TARVIK_LOG-style directives; unknown levels in a directive make
  // that directive ignored.
  static Filter parse(std::string_view directives);
  bool enabled(std::string_view target, Level level) const;

 private:
  struct Directive {
    std::string prefix;  // empty: every target
    std::optional<Level> max;
  };
  std::vector<Directive> directives_;
};

// Reads TARVIK_LOG once and installs the logger; later calls do nothing.
void init_from_env();
// Replaces the filter (tests, or a caller that computed its own).
void set_filter(Filter filter);

bool enabled(std::string_view target, Level level);
void write(std::string_view target, Level level, std::string_view message);

// The exact line written for one record, line break included.
std::string format_line(const util::UtcTime& time, Level level, std::string_view target,
                        std::string_view message);

}  // namespace tarvik::logging

#define TK_LOG(target, level, ...)                                                  \
  do {                                                                              \
    if (::tarvik::logging::enabled((target), (level)))                              \
      ::tarvik::logging::write((target), (level), ::fmt::format(__VA_ARGS__));      \
  } while (0)
#define TK_LOG_ERROR(target, ...) TK_LOG(target, ::tarvik::logging::Level::Error, __VA_ARGS__)
#define TK_LOG_WARN(target, ...) TK_LOG(target, ::tarvik::logging::Level::Warn, __VA_ARGS__)
#define TK_LOG_INFO(target, ...) TK_LOG(target, ::tarvik::logging::Level::Info, __VA_ARGS__)
#define TK_LOG_DEBUG(target, ...) TK_LOG(target, ::tarvik::logging::Level::Debug, __VA_ARGS__)
#define TK_LOG_TRACE(target, ...) TK_LOG(target, ::tarvik::logging::Level::Trace, __VA_ARGS__)
