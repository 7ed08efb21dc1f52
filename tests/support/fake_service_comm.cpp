#include "fake_service_comm.hpp"

namespace tarvik::testing {
namespace {

using namespace std::chrono_literals;

// Follows the status watch: the current value first, then the newest after
// each change; ends when the writer is gone or the caller leaves.
class StatusStream final : public comm::MessageStream<api::ServiceStatus> {
 public:
  explicit StatusStream(util::WatchReceiver<api::ServiceStatus> rx) : rx_(std::move(rx)) {}

  std::optional<comm::StreamItem<api::ServiceStatus>> next(std::stop_token stop) override {
    if (first_) {
      first_ = false;
      return rx_.borrow_and_update();
    }
    // The watch cannot be woken by the stop token, so look at it often.
    while (!stop.stop_requested()) {
      auto changed = rx_.changed_until(std::chrono::steady_clock::now() + 20ms);
      if (changed) return rx_.borrow_and_update();
      if (changed.error() == util::WatchError::Closed) return std::nullopt;
    }
    return std::nullopt;
  }

 private:
  util::WatchReceiver<api::ServiceStatus> rx_;
  bool first_ = true;
};

}  // namespace

void FakeServiceComm::record(std::string_view procedure, const google::protobuf::Message& request) {
  if (before_call) before_call(procedure);
  std::lock_guard lock(mu_);
  calls_.push_back(Call{std::string(procedure), request.SerializeAsString()});
}

std::optional<comm::Status> FakeServiceComm::failure(const std::string& procedure) const {
  if (auto it = failures_.find(procedure); it != failures_.end()) return it->second;
  return std::nullopt;
}

comm::Streaming<api::ServiceStatus> FakeServiceComm::get_service_status(const api::GetServiceStatusRequest& r) {
  record("GetServiceStatus", r);
  if (auto status = failure("GetServiceStatus")) return std::unexpected(*status);
  return comm::StreamPtr<api::ServiceStatus>(std::make_unique<StatusStream>(status_pair_.first.subscribe()));
}

comm::Unary<api::SyncNowResponse> FakeServiceComm::sync_now(const api::SyncNowRequest& r) {
  record("SyncNow", r);
  if (auto status = failure("SyncNow")) return std::unexpected(*status);
  util::Sender<bool> tx = sync_now_pair_.first;
  auto sent = tx.send(true);
  if (!sent) return std::unexpected(comm::Status{comm::StatusCode::INTERNAL, "failed to send sync now signal"});
  return api::SyncNowResponse{};
}

}  // namespace tarvik::testing
