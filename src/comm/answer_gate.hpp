// The bound of answers one connection may have waiting for its client.
//
// Answer bytes a handler has made and that have not yet gone into frames
// are counted here. While they are over `max_queued` (a client that does
// not read), or `max_running` of the connection's quick calls are running,
// no further handler of that connection starts: its calls whose bodies
// have ended wait here, in order, until the client reads or a call ends.
// What one client can make us hold in answers is so about `max_queued`
// plus `max_running` answers.
//
// Thread-safety: the I/O thread only.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>

#include "comm/counters.hpp"

namespace tarvik::comm {

class AnswerGate {
 public:
  // Starts one call's handler; true when it runs as a quick call (it holds
  // a running slot until finished()), false when it started none or runs
  // in another lane.
  using Start = std::function<bool()>;

  AnswerGate(std::size_t max_queued, std::size_t max_running, Gauge& total)
      : max_queued_(max_queued), max_running_(max_running == 0 ? 1 : max_running), total_(total) {}
  ~AnswerGate() { total_.sub(static_cast<std::int64_t>(queued_)); }
  AnswerGate(const AnswerGate&) = delete;
  AnswerGate& operator=(const AnswerGate&) = delete;

  // Runs `start` now when the connection is under both bounds and nothing
  // waits before it, else later.
  void submit(Start start);
  // A quick call that submit() or a later turn started has its answer, or
  // its stream has gone.
  void finished();
  // Answer bytes made for the client, and bytes of them gone into frames.
  void queued(std::size_t bytes);
  void sent(std::size_t bytes);

  std::size_t waiting() const { return waiting_.size(); }
  std::size_t queued_bytes() const { return queued_; }

 private:
  bool open() const { return queued_ <= max_queued_ && running_ < max_running_; }
  void start_waiting();

  const std::size_t max_queued_;
  const std::size_t max_running_;
  Gauge& total_;
  std::size_t queued_ = 0;
  std::size_t running_ = 0;
  bool starting_ = false;  // inside start_waiting: a nested call leaves it to the loop
  std::deque<Start> waiting_;
};

}  // namespace tarvik::comm
