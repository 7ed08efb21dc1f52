// Captures the log lines written while a test runs, as plain records
// "LEVEL target: message" (colours and time stamp removed), so that tests
// can compare log lines letter for letter.
//
//   LogCapture log("tarvik_helper::sync=debug");
//   do_something();
//   EXPECT_THAT(log.records(), Contains("INFO tarvik_helper::sync: beginning sync"));
//
// It redirects standard output (GoogleTest's capture) and sets the log
// filter for its lifetime; one capture at a time per process.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "logging.hpp"

namespace tarvik::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter) {
    logging::set_filter(logging::Filter::parse(filter));
    ::testing::internal::CaptureStdout();
  }
  ~LogCapture() { finish(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Stops capturing (once) and returns the records "LEVEL target: message";
  // continuation lines of a message are joined to it with "\n".
  std::vector<std::string> records() {
    finish();
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text_.size()) {
      auto end = text_.find('\n', start);
      if (end == std::string::npos) end = text_.size();
      std::string line = strip_colours(std::string_view(text_).substr(start, end - start));
      start = end + 1;
      if (line.starts_with("    ") && !out.empty()) {
        out.back().append("\n").append(line, 4);
        continue;
      }
      auto close = line.find("] ");
      auto space = line.find(' ');
      if (!line.starts_with("[") || close == std::string::npos || space == std::string::npos) continue;
      std::string head = line.substr(space + 1, close - space - 1);  // "INFO  target"
      auto level_end = head.find(' ');
      std::string level = head.substr(0, level_end);
      auto target_start = head.find_first_not_of(' ', level_end);
      std::string target = target_start == std::string::npos ? "" : head.substr(target_start);
      out.push_back(level + " " + target + ": " + line.substr(close + 2));
    }
    return out;
  }

 private:
  void finish() {
    if (done_) return;
    done_ = true;
    text_ = ::testing::internal::GetCapturedStdout();
    logging::set_filter(logging::Filter());
  }

  static std::string strip_colours(std::string_view line) {
    std::string out;
    for (std::size_t i = 0; i < line.size(); ++i) {
      if (line[i] == '\x1b') {
        auto m = line.find('m', i);
        if (m == std::string_view::npos) break;
        i = m;
        continue;
      }
      out.push_back(line[i]);
    }
    return out;
  }

  bool done_ = false;
  std::string text_;
};

}  // namespace tarvik::testing
