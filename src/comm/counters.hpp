// What the control server holds for its clients right now, and the most it
// has held since the last reset: the measure of every bound a client could
// push against (tests and the benchmark read it; nothing decides by it).
//
// Thread-safety: atomics; any thread.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarvik::comm {

// A level that goes up and down, with its peak.
class Gauge {
 public:
  void add(std::int64_t n) {
    const std::int64_t now = now_.fetch_add(n, std::memory_order_relaxed) + n;
    std::int64_t peak = peak_.load(std::memory_order_relaxed);
    while (now > peak && !peak_.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
    }
  }
  void sub(std::int64_t n) { now_.fetch_sub(n, std::memory_order_relaxed); }
  std::int64_t now() const { return now_.load(std::memory_order_relaxed); }
  std::int64_t peak() const { return peak_.load(std::memory_order_relaxed); }
  // The peak starts again from the level now.
  void reset_peak() { peak_.store(now(), std::memory_order_relaxed); }

 private:
  std::atomic<std::int64_t> now_ = 0;
  std::atomic<std::int64_t> peak_ = 0;
};

struct ServerCounters {
  // Descriptors the acceptor has taken and the I/O thread not yet served.
  Gauge connections_waiting;
  // Connections served by the I/O thread.
  Gauge connections;
  // Request bytes held, raw and decoded, over every connection.
  Gauge request_bytes;
  // Answer bytes made and not yet in frames, over every connection.
  Gauge queued_answers;
  // Bytes waiting in connections' output for their clients to read.
  Gauge queued_output;
  // SyncNow calls waiting or running in their lane.
  Gauge sync_nows;

  void reset_peaks() {
    for (Gauge* g : {&connections_waiting, &connections, &request_bytes, &queued_answers, &queued_output,
                     &sync_nows}) {
      g->reset_peak();
    }
  }
};

}  // namespace tarvik::comm
