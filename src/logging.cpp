/*
 * Turns log records into coloured lines on standard output and decides which records pass. The
 * logging macros first ask enabled(), which consults the current filter, and then call write(),
 * which doesn't look at the filter again. write() wraps the record as an spdlog message and hands
 * it straight to one sink, whose formatter calls format_line() to build the text. The filter and
 * the sink live in one process-wide object but have separate locks, so a slow write to standard
 * output does not hold up threads that only test a level.
 */
#include "logging.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <spdlog/formatter.h>
#include <spdlog/sinks/base_sink.h>

#include "util/unicode.hpp"

namespace tarvik::logging {
namespace {

constexpr std::string_view kGrey = "\x1b[90m";
constexpr std::string_view kReset = "\x1b[0m";

std::string_view level_style(Level level) {
  switch (level) {
    case Level::Error: return "\x1b[1;31m";
    case Level::Warn: return "\x1b[33m";
    case Level::Info: return "\x1b[32m";
    case Level::Debug: return "\x1b[34m";
    case Level::Trace: return "\x1b[36m";
  }
  return "";
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "";
}

// The outer optional is empty for an unknown word, the inner one for "off", so a caller can tell a
// directive to ignore from one that silences a target. ASCII case is folded: "WARN" reads as Warn.
std::optional<std::optional<Level>> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
  if (lower == "off") return std::optional<Level>();
  if (lower == "error") return std::optional(Level::Error);
  if (lower == "warn") return std::optional(Level::Warn);
  if (lower == "info") return std::optional(Level::Info);
  if (lower == "debug") return std::optional(Level::Debug);
  if (lower == "trace") return std::optional(Level::Trace);
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warn: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::err;
}

// Must undo to_spdlog() for the five levels, since write() converts one way and the formatter
// back. Anything else is shown as Error.
Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::warn: return Level::Warn;
    case spdlog::level::info: return Level::Info;
    case spdlog::level::debug: return Level::Debug;
    case spdlog::level::trace: return Level::Trace;
    default: return Level::Error;
  }
}

// Renders a record in our line format; the record's logger name is its target.
class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    auto line = format_line(util::UtcTime::from_time_point(msg.time), from_spdlog(msg.level),
                            std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                            std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(line.data(), line.data() + line.size());
  }
  std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(); }
};

// Writes each formatted record to standard output in one write(2).
class StdoutSink final : public spdlog::sinks::base_sink<std::mutex> {
 protected:
  // base_sink calls this with its mutex held, so a record that needs several writes after a short
  // count still comes out whole among threads.
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t buffer;
    formatter_->format(msg, buffer);
    const char* data = buffer.data();
    std::size_t left = buffer.size();
    while (left > 0) {
      ssize_t n = ::write(STDOUT_FILENO, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // nowhere to report a failed log write
      data += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // Nothing to do: no record stays buffered once sink_it_() has returned.
  void flush_() override {}
};

struct Logger {
  std::mutex mu;
  Filter filter;  // guarded by mu
  // Set once by the constructor and not covered by mu; the sink locks itself.
  std::shared_ptr<StdoutSink> sink;
  Logger() : sink(std::make_shared<StdoutSink>()) { sink->set_formatter(std::make_unique<LineFormatter>()); }
};

Logger& logger() {
  static Logger* instance = new Logger();  // lives for the whole process, also during exit
  return *instance;
}

void append_hex(std::string& out, unsigned char byte) { out += fmt::format("\\x{:02x}", byte); }

// Messages carry names, ids and texts from the service and the file system:
// a terminal escape or a carriage return in one could rewrite what a reader
// of the log sees, and bytes that are not UTF-8 could hide what follows. Such
// bytes are written as \xNN. A line break stays a continuation line, whose
// indent keeps it from passing for a record of its own.
void append_escaped(std::string& out, std::string_view message) {
  while (!message.empty()) {
    // A length of 0 is taken as malformed UTF-8: that one byte is escaped and decoding resumes at
    // the next.
    const std::size_t length = util::utf8_sequence(message).length;
    const auto first = static_cast<unsigned char>(message.front());
    if (first == '\n') {
      // Tested before the control range, which would otherwise catch 0x0A and escape it. A tab
      // gets no such exception and becomes \x09.
      out += "\n    ";
    } else if (length == 0 || first < 0x20 || first == 0x7F) {
      append_hex(out, first);
    } else if (length == 2 && first == 0xC2 && static_cast<unsigned char>(message[1]) < 0xA0) {
      // U+0080..U+009F, the C1 controls, which some terminals obey.
      append_hex(out, first);
      // Both bytes are escaped, so U+0085 (C2 85) becomes \xc2\x85, while U+00A0 (C2 A0) passes
      // unchanged.
      append_hex(out, static_cast<unsigned char>(message[1]));
    } else {
      out.append(message.substr(0, length));
    }
    message.remove_prefix(length == 0 ? 1 : length);
  }
}

}  // namespace

Filter::Filter() { directives_.push_back({"", Level::Error}); }

// Starts from the errors-only default, so empty text or nothing but unknown levels leaves just
// that. For "info,net=debug,net=off" the default becomes Info, and net is first Debug, then off.
Filter Filter::parse(std::string_view text) {
  Filter f;
  f.directives_.clear();
  f.directives_.push_back({"", Level::Error});
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    // The npos case needs its own branch: npos + 1 wraps to 0, and the loop would read the same
    // text for ever.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    std::string_view target = eq == std::string_view::npos ? std::string_view() : trim(item.substr(0, eq));
    std::string_view level_text = eq == std::string_view::npos ? item : trim(item.substr(eq + 1));
    auto level = parse_level(level_text);
    if (!level) continue;
    bool replaced = false;
    // Replacing an equal prefix keeps prefixes unique, so the longest match in enabled() can't be
    // a tie.
    for (auto& d : f.directives_) {
      if (d.prefix == target) {
        d.max = *level;
        replaced = true;
      }
    }
    if (!replaced) f.directives_.push_back({std::string(target), *level});
  }
  return f;
}

// Prefixes are compared as plain text, so "net" also covers "network". With "info,net=off", target
// "network" matches both directives, the longer one wins, and even errors are dropped. Levels grow
// with detail: Warn (2) passes a maximum of Info (3).
bool Filter::enabled(std::string_view target, Level level) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    if (target.starts_with(d.prefix) && (best == nullptr || d.prefix.size() > best->prefix.size())) best = &d;
  }
  return best != nullptr && best->max.has_value() && level <= *best->max;
}

void init_from_env() {
  static std::once_flag once;
  // The first call replaces a filter set earlier through set_filter(); later calls leave the
  // filter alone.
  std::call_once(once, [] {
    const char* value = std::getenv("TARVIK_LOG");
    set_filter(value ? Filter::parse(value) : Filter());
  });
}

void set_filter(Filter filter) {
  auto& l = logger();
  std::lock_guard lock(l.mu);
  l.filter = std::move(filter);
}

bool enabled(std::string_view target, Level level) {
  auto& l = logger();
  std::lock_guard lock(l.mu);
  return l.filter.enabled(target, level);
}

// The message only borrows target and message, which is enough because the sink formats and writes
// them before log() returns.
void write(std::string_view target, Level level, std::string_view message) {
  spdlog::details::log_msg msg(spdlog::string_view_t(target.data(), target.size()), to_spdlog(level),
                               spdlog::string_view_t(message.data(), message.size()));
  logger().sink->log(msg);
}

std::string format_line(const util::UtcTime& time, Level level, std::string_view target,
                        std::string_view message) {
  std::string out;
  // Leaves room for colours, time and level; escapes and indents can outgrow it, which costs only
  // a reallocation.
  out.reserve(64 + target.size() + message.size());
  out += kGrey;
  out += '[';
  out += kReset;
  out += time.to_log_text();
  out += ' ';
  out += level_style(level);
  // Padded to five characters so that targets line up: "WARN" gets one blank, "ERROR" none.
  out += fmt::format("{:<5}", level_name(level));
  out += kReset;
  out += ' ';
  out += target;
  out += kGrey;
  out += ']';
  out += kReset;
  out += ' ';
  append_escaped(out, message);
  out += '\n';
  return out;
}

}  // namespace tarvik::logging
