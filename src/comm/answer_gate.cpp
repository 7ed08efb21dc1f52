/*
 * A new call, an ended call and sent bytes each lead to start_waiting(), which starts handlers in
 * arrival order until one of the two bounds is reached.
 */
#include "comm/answer_gate.hpp"

#include <algorithm>
#include <utility>

namespace tarvik::comm {

void AnswerGate::submit(Start start) {
  waiting_.push_back(std::move(start));
  start_waiting();
}

void AnswerGate::finished() {
  if (running_ > 0) --running_;
  start_waiting();
}

void AnswerGate::queued(std::size_t bytes) {
  queued_ += bytes;
  total_.add(static_cast<std::int64_t>(bytes));
}

void AnswerGate::sent(std::size_t bytes) {
  // Clamped so that queued_ cannot wrap below zero and the shared gauge loses only what this gate
  // added to it.
  bytes = std::min(bytes, queued_);
  queued_ -= bytes;
  total_.sub(static_cast<std::int64_t>(bytes));
  start_waiting();
}

void AnswerGate::start_waiting() {
  if (starting_) return;
  starting_ = true;
  while (!waiting_.empty() && open()) {
    Start start = std::move(waiting_.front());
    waiting_.pop_front();
    if (start()) ++running_;
  }
  starting_ = false;
}

}  // namespace tarvik::comm
