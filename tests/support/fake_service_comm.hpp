// A ServiceComm for tests of the control server and socket.
//
// Every operation records its request (procedure name and encoded message)
// and answers what the test set up for its procedure: a status, a canned
// response, stream items; by default the default response message or an
// empty stream. GetServiceStatus streams the values of `status` (a watch),
// the current one first; SyncNow sends true on `sync_now`. `before_call`,
// when set, runs at the start of every operation, so a test can hold a
// handler at a known point.
//
// Thread-safety: operations may run concurrently; set answers up before the
// calls start.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "comm/service.hpp"
#include "util/channel.hpp"
#include "util/watch.hpp"

namespace tarvik::testing {

namespace api = ::syncservice;

class FakeServiceComm final : public comm::ServiceComm {
 public:
  struct Call {
    std::string procedure;
    std::string request;  // the decoded request, encoded again
  };

  FakeServiceComm()
      : status_pair_(util::watch<api::ServiceStatus>(api::ServiceStatus{})), sync_now_pair_(util::channel<bool>(1)) {}

  // Answer of a procedure: a status instead of its response or stream.
  void fail(const std::string& procedure, comm::Status status) { failures_[procedure] = std::move(status); }
  // The response of a unary procedure (encoded message).
  void respond(const std::string& procedure, std::string response) { responses_[procedure] = std::move(response); }
  // The items of a streaming procedure: encoded messages or a status.
  void stream(const std::string& procedure, std::vector<comm::StreamItem<std::string>> items) {
    streams_[procedure] = std::move(items);
  }

  std::vector<Call> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

  util::WatchSender<api::ServiceStatus>& status() { return status_pair_.first; }
  util::Receiver<bool>& sync_now_receiver() { return sync_now_pair_.second; }

  std::function<void(std::string_view procedure)> before_call;

  comm::Unary<api::AutoSyncLimitSetting> get_auto_sync_limit(const api::GetAutoSyncLimitSettingRequest& r) override {
    return unary<api::AutoSyncLimitSetting>("GetAutoSyncLimit", r);
  }
  comm::Unary<api::Property> get_property(const api::GetPropertyRequest& r) override {
    return unary<api::Property>("GetProperty", r);
  }
  comm::Streaming<api::ServiceStatus> get_service_status(const api::GetServiceStatusRequest& r) override;
  comm::Streaming<api::Conflict> list_conflicts(const api::ListConflictsRequest& r) override {
    return streaming<api::Conflict>("ListConflicts", r);
  }
  comm::Streaming<api::SyncError> list_errors(const api::ListErrorsRequest& r) override {
    return streaming<api::SyncError>("ListErrors", r);
  }
  comm::Streaming<api::Group> list_groups(const api::ListGroupsRequest& r) override {
    return streaming<api::Group>("ListGroups", r);
  }
  comm::Streaming<api::Space> list_spaces(const api::ListSpacesRequest& r) override {
    return streaming<api::Space>("ListSpaces", r);
  }
  comm::Unary<api::LoginResponse> login(const api::LoginRequest& r) override {
    return unary<api::LoginResponse>("Login", r);
  }
  comm::Unary<api::Property> pause_automatic_sync(const api::PauseAutomaticSyncRequest& r) override {
    return unary<api::Property>("PauseAutomaticSync", r);
  }
  comm::Unary<api::ResolveConflictResponse> resolve_conflict(const api::ResolveConflictRequest& r) override {
    return unary<api::ResolveConflictResponse>("ResolveConflict", r);
  }
  comm::Unary<api::SendMfaCodeResponse> send_mfa_code(const api::SendMfaCodeRequest& r) override {
    return unary<api::SendMfaCodeResponse>("SendMFACode", r);
  }
  comm::Unary<api::AutoSyncLimitSetting> set_auto_sync_limit(const api::AutoSyncLimitSetting& r) override {
    return unary<api::AutoSyncLimitSetting>("SetAutoSyncLimit", r);
  }
  comm::Unary<api::Group> set_group_sync_state(const api::SetGroupSyncStateRequest& r) override {
    return unary<api::Group>("SetGroupSyncState", r);
  }
  comm::Unary<api::Property> set_property(const api::SetPropertyRequest& r) override {
    return unary<api::Property>("SetProperty", r);
  }
  comm::Unary<api::SyncNowResponse> sync_now(const api::SyncNowRequest& r) override;

 private:
  void record(std::string_view procedure, const google::protobuf::Message& request);
  std::optional<comm::Status> failure(const std::string& procedure) const;

  template <typename Response, typename Request>
  comm::Unary<Response> unary(const std::string& procedure, const Request& request) {
    record(procedure, request);
    if (auto status = failure(procedure)) return std::unexpected(*status);
    Response response;
    if (auto it = responses_.find(procedure); it != responses_.end()) response.ParseFromString(it->second);
    return response;
  }

  template <typename Response, typename Request>
  comm::Streaming<Response> streaming(const std::string& procedure, const Request& request) {
    record(procedure, request);
    if (auto status = failure(procedure)) return std::unexpected(*status);
    std::vector<comm::StreamItem<std::string>> items;
    if (auto it = streams_.find(procedure); it != streams_.end()) items = it->second;
    return comm::StreamPtr<Response>(std::make_unique<ItemStream<Response>>(std::move(items)));
  }

  template <typename Response>
  class ItemStream final : public comm::MessageStream<Response> {
   public:
    explicit ItemStream(std::vector<comm::StreamItem<std::string>> items) : items_(std::move(items)) {}
    std::optional<comm::StreamItem<Response>> next(std::stop_token) override {
      if (next_ == items_.size()) return std::nullopt;
      const auto& item = items_[next_++];
      if (!item) return comm::StreamItem<Response>(std::unexpected(item.error()));
      Response response;
      response.ParseFromString(*item);
      return comm::StreamItem<Response>(std::move(response));
    }

   private:
    std::vector<comm::StreamItem<std::string>> items_;
    std::size_t next_ = 0;
  };

  mutable std::mutex mu_;
  std::vector<Call> calls_;  // guarded by mu_
  std::map<std::string, comm::Status> failures_;
  std::map<std::string, std::string> responses_;
  std::map<std::string, std::vector<comm::StreamItem<std::string>>> streams_;
  std::pair<util::WatchSender<api::ServiceStatus>, util::WatchReceiver<api::ServiceStatus>> status_pair_;
  std::pair<util::Sender<bool>, util::Receiver<bool>> sync_now_pair_;
};

}  // namespace tarvik::testing
