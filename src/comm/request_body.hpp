// The request side of a call: the bytes one connection may make us hold,
// and the reading of a request body as 5-byte-prefixed gRPC messages.
//
// RequestBudget is the bound of one connection's request bytes, raw and
// decoded together: the bytes of messages not yet complete, and every
// decoded request from its decoding until its call has ended (its handler
// has run and the request is let go, on whatever thread). Past the bound,
// the stream that asked for more is reset (comm/server.cpp).
//
// RequestBody reads one body. Its buffer grows geometrically, so a message
// that comes in many small DATA frames costs time in proportion to its
// size; a buffer that is replaced or let go is wiped first, since request
// bytes may hold a password or a second-factor code.
//
// Thread-safety: a RequestBudget is shared (its Charges may be let go on a
// pool thread); a RequestBody belongs to the I/O thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "comm/counters.hpp"
#include "comm/decode.hpp"
#include "comm/service.hpp"

namespace tarvik::comm {

class RequestBudget : public std::enable_shared_from_this<RequestBudget> {
 public:
  // Bytes held on the budget until released; moves, and releases what it
  // holds when it goes.
  class Charge {
   public:
    Charge() = default;
    Charge(Charge&& other) noexcept;
    Charge& operator=(Charge&& other) noexcept;
    ~Charge();
    // More bytes on the same budget; false (and nothing added) past its bound.
    [[nodiscard]] bool grow(std::size_t bytes);
    void shrink(std::size_t bytes);
    std::size_t bytes() const { return bytes_; }

   private:
    friend class RequestBudget;
    std::shared_ptr<RequestBudget> budget_;
    std::size_t bytes_ = 0;
  };

  static std::shared_ptr<RequestBudget> make(std::size_t limit, Gauge& total);
  RequestBudget(std::size_t limit, Gauge& total) : limit_(limit), total_(total) {}

  // An empty charge on this budget.
  Charge charge();
  std::size_t used() const;

 private:
  bool take(std::size_t bytes);
  void give_back(std::size_t bytes);

  const std::size_t limit_;
  Gauge& total_;
  mutable std::mutex mu_;
  std::size_t used_ = 0;  // guarded by mu_
};

// The texts of the request failures the client receives.
std::string compressed_flag_text();
std::string invalid_flag_text(unsigned flag);
std::string size_text(std::uint64_t length, std::uint32_t limit);

class RequestBody {
 public:
  enum class Read {
    Fine,        // every whole message taken; the rest waits for more
    Failed,      // failure() holds the answer; the rest of the body is dropped unread
    OverBudget,  // the connection's bound is reached
  };
  // Takes one whole message (the view lives only for the call); on Failed
  // it sets `failure`.
  using TakeMessage = std::function<Read(std::string_view message, std::optional<Status>& failure)>;

  RequestBody(std::uint32_t max_message, RequestBudget::Charge charge)
      : max_message_(max_message), charge_(std::move(charge)) {}
  ~RequestBody() { drop(); }
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  // Adds `data` and hands every message completed by it to `take`.
  Read add(std::string_view data, const TakeMessage& take);
  // Bytes of a message not complete yet.
  bool holds_partial() const { return !partial_.empty(); }
  const std::optional<Status>& failure() const { return failure_; }
  // Wipes and lets go of what is held.
  void drop();

 private:
  Read take_messages(const TakeMessage& take);
  std::size_t room_for(std::size_t needed) const;
  void append(std::string_view data);
  void consume(std::size_t count);

  const std::uint32_t max_message_;
  RequestBudget::Charge charge_;  // the room of partial_
  std::string partial_;
  std::optional<Status> failure_;
};

}  // namespace tarvik::comm
