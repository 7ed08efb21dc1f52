/*
 * Cuts the byte stream of a request body into length-prefixed gRPC messages and charges the buffer
 * that holds an unfinished one against a shared budget. Bytes enter through add, which pays for a
 * larger buffer before allocating it, then hands each whole message to the caller's callback and
 * keeps the rest. A Charge returns what it took as the buffer shrinks or the Charge dies; the
 * first failure is kept and ends the body.
 */
#include "comm/request_body.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "util/secret.hpp"

namespace tarvik::comm {

// ---- RequestBudget

std::shared_ptr<RequestBudget> RequestBudget::make(std::size_t limit, Gauge& total) {
  return std::make_shared<RequestBudget>(limit, total);
}

// The charge shares ownership of the budget, which must therefore already be held by a shared_ptr,
// as make ensures.
RequestBudget::Charge RequestBudget::charge() {
  Charge c;
  c.budget_ = shared_from_this();
  return c;
}

std::size_t RequestBudget::used() const {
  std::lock_guard lock(mu_);
  return used_;
}

bool RequestBudget::take(std::size_t bytes) {
  {
    std::lock_guard lock(mu_);
    // Compared by subtraction because used_ + bytes could wrap, while used_ never passes limit_:
    // with limit 100 and 90 used, 10 fits and 11 is refused.
    if (bytes > limit_ - used_) return false;
    used_ += bytes;
  }
  total_.add(static_cast<std::int64_t>(bytes));
  return true;
}

void RequestBudget::give_back(std::size_t bytes) {
  {
    std::lock_guard lock(mu_);
    used_ -= bytes;
  }
  total_.sub(static_cast<std::int64_t>(bytes));
}

// The source is left at zero bytes, so its destructor gives nothing back a second time.
RequestBudget::Charge::Charge(Charge&& other) noexcept
    : budget_(std::move(other.budget_)), bytes_(std::exchange(other.bytes_, 0)) {}

RequestBudget::Charge& RequestBudget::Charge::operator=(Charge&& other) noexcept {
  if (this != &other) {
    shrink(bytes_);
    budget_ = std::move(other.budget_);
    bytes_ = std::exchange(other.bytes_, 0);
  }
  return *this;
}

RequestBudget::Charge::~Charge() { shrink(bytes_); }

bool RequestBudget::Charge::grow(std::size_t bytes) {
  if (!budget_ || !budget_->take(bytes)) return false;
  bytes_ += bytes;
  return true;
}

void RequestBudget::Charge::shrink(std::size_t bytes) {
  // A moved-from charge has no budget; its count of zero returns below before budget_ is touched.
  bytes = std::min(bytes, bytes_);
  if (bytes == 0) return;
  budget_->give_back(bytes);
  bytes_ -= bytes;
}

// ---- texts

std::string compressed_flag_text() {
  return "protocol error: received message with compressed-flag but no grpc-encoding was specified";
}

std::string invalid_flag_text(unsigned flag) {
  return fmt::format(
      "protocol error: received message with invalid compression flag: {} (valid flags are 0 and 1), while "
      "sending request",
      flag);
}

std::string size_text(std::uint64_t length, std::uint32_t limit) {
  return fmt::format("Error, decoded message length too large: found {} bytes, the limit is: {} bytes", length,
                     limit);
}

// ---- RequestBody

RequestBody::Read RequestBody::add(std::string_view data, const TakeMessage& take) {
  if (failure_) return Read::Failed;
  const std::size_t needed = partial_.size() + data.size();
  if (needed > partial_.capacity()) {
    const std::size_t room = room_for(needed);
    // Paid before the allocation, and only for the growth; a refusal leaves partial_ as it was.
    if (!charge_.grow(room - charge_.bytes())) return Read::OverBudget;
    std::string grown;
    grown.reserve(room);
    grown.append(partial_);
    util::wipe(partial_);
    partial_ = std::move(grown);
  }
  partial_.append(data);
  return take_messages(take);
}

// At least doubled, so that a message in one-byte frames is copied a few
// times in all, never once per frame; but no more than the message under
// way declares, so that a large message is not held twice over.
std::size_t RequestBody::room_for(std::size_t needed) const {
  // With capacity 100 and 120 bytes needed, doubling gives 200; a header declaring 145 makes the
  // whole message 150, so 150 is reserved. If the new data runs past that message, the doubled
  // size stands.
  std::size_t room = std::max(needed, 2 * partial_.capacity());
  if (partial_.size() >= 5) {
    std::size_t whole = 5;
    std::uint32_t length = 0;
    for (int i = 1; i < 5; ++i) length = (length << 8) | static_cast<std::uint8_t>(partial_[i]);
    whole += std::min<std::size_t>(length, max_message_);
    if (whole >= needed) room = std::min(room, whole);
  }
  return room;
}

RequestBody::Read RequestBody::take_messages(const TakeMessage& take) {
  std::string_view rest = partial_;
  std::size_t used = 0;
  while (!failure_ && rest.size() >= 5) {
    const auto flag = static_cast<std::uint8_t>(rest[0]);
    std::uint32_t length = 0;
    // The length is big-endian: bytes 0, 0, 1, 2 give 258.
    for (int i = 1; i < 5; ++i) length = (length << 8) | static_cast<std::uint8_t>(rest[i]);
    if (flag == 1) {
      failure_ = Status{StatusCode::INTERNAL, compressed_flag_text()};
    } else if (flag != 0) {
      failure_ = Status{StatusCode::INTERNAL, invalid_flag_text(flag)};
    } else if (length > max_message_) {
      failure_ = Status{StatusCode::OUT_OF_RANGE, size_text(length, max_message_)};
    } else if (rest.size() - 5 >= length) {
      // The callback sees a view into partial_, valid during the call alone, and may set failure_,
      // which ends the loop.
      if (take(rest.substr(5, length), failure_) == Read::OverBudget) return Read::OverBudget;
      rest.remove_prefix(5 + length);
      used += 5 + length;
      continue;
    }
    break;
  }
  if (failure_) {
    drop();
    return Read::Failed;
  }
  // Cut once after the loop, so the views stay valid and the remainder is copied once.
  consume(used);
  return Read::Fine;
}

// The rest after `count` bytes, in a buffer of its own size: what a
// finished message took is given back.
void RequestBody::consume(std::size_t count) {
  if (count == 0) return;
  std::string rest = partial_.substr(count);
  util::wipe(partial_);
  // Swapped, not moved: a move from a short string would keep the large
  // buffer.
  partial_.swap(rest);
  // The charge falls to the new capacity: 200 charged and 40 kept gives back 160.
  charge_.shrink(charge_.bytes() - std::min(charge_.bytes(), partial_.capacity()));
}

void RequestBody::drop() {
  util::wipe(partial_);
  // Swapping with a temporary releases the buffer itself before its charge is returned.
  std::string().swap(partial_);
  charge_.shrink(charge_.bytes());
}

}  // namespace tarvik::comm
