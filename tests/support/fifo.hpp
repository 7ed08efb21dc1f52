// FIFOs for tests of code that must never wait on one: a FIFO made in a
// test folder, and a call run on its own thread with a deadline, after which
// the FIFO is opened at both ends so that a call blocked in open() returns
// and the test fails instead of hanging.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tarvik::testing {

inline void make_fifo(const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path; }

// Opens both ends without waiting: a reader releases a writer blocked in
// open(), and then a writer releases a blocked reader.
inline void release_fifo(const std::string& path) {
  int reader = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer >= 0) ::close(writer);
  if (reader >= 0) ::close(reader);
}

// The result of `call()`, or none when it did not return within `limit`
// while `fifo` stood in its way (the FIFO is released then, so the call
// ends and its thread is joined).
template <typename Call>
auto result_without_waiting_on(const std::string& fifo, Call call,
                               std::chrono::milliseconds limit = std::chrono::seconds(10))
    -> std::optional<decltype(call())> {
  auto running = std::async(std::launch::async, call);
  if (running.wait_for(limit) == std::future_status::ready) return running.get();
  release_fifo(fifo);
  running.wait();
  return std::nullopt;
}

}  // namespace tarvik::testing
