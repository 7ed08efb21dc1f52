// The handler interface of the control service `syncservice.ServiceComm`.
//
// The server (comm/server.hpp) decodes each request message and calls one
// operation of a ServiceComm with it; the operation answers the response
// message or a Status, which the server sends back to the desktop
// application. The five listing and status procedures answer a
// MessageStream instead, whose items the server sends one by one.
//
// Operations are plain blocking functions: they may wait on SQLite, the
// keychain, the service over HTTPS or a channel with room. The server never
// calls them on gRPC's own threads but on a pool of its own, so a waiting
// operation holds up nobody else.
//
// Thread-safety: an implementation must allow every operation to run at the
// same time as any other, from any thread. A MessageStream is read by one
// thread at a time (the server never calls next() concurrently on one
// stream), but not always the same thread.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <grpcpp/support/status_code_enum.h>

#include "syncservice.pb.h"

namespace tarvik::comm {

namespace api = ::syncservice;

using StatusCode = ::grpc::StatusCode;

// A failed call as the client sees it: a standard gRPC code and a message
// text (no details). The message goes to the client as it is, so it must
// never hold a secret.
struct Status {
  StatusCode code = StatusCode::UNKNOWN;
  std::string message;

  friend bool operator==(const Status&, const Status&) = default;
};

// The answer of a unary operation.
template <typename T>
using Unary = std::expected<T, Status>;

// One item of a response stream: a message, or a status that ends the
// stream after the messages before it.
template <typename T>
using StreamItem = std::expected<T, Status>;

// The items of one streaming answer, produced on demand.
template <typename T>
class MessageStream {
 public:
  virtual ~MessageStream() = default;

  // The next item, waiting for it when none is ready yet. std::nullopt ends
  // the stream with status OK; an item that holds a Status ends it with that
  // status, and next() is not called again.
  //
  // `stop` is requested when the caller has cancelled the call or its
  // connection is gone; a stream that waits must then return soon (what it
  // returns is dropped). Called by one thread at a time.
  virtual std::optional<StreamItem<T>> next(std::stop_token stop) = 0;

  // For a stream that may wait long for its next item (the status stream
  // waits for the next publication): when next() would have to wait, keeps
  // `wake` and returns true; `wake` is then called once, from any thread,
  // when next() may answer without waiting, and no thread waits meanwhile.
  // Returns false (and drops `wake`) when next() can answer now. `wake` may
  // be called after the call has ended, so it must stay safe to call. The
  // default returns false: next() is called at once and may block.
  virtual bool wake_when_ready(std::function<void()> wake) {
    (void)wake;
    return false;
  }
};

template <typename T>
using StreamPtr = std::unique_ptr<MessageStream<T>>;

// The answer of a streaming operation: the stream, or a status given before
// any message (sent without messages).
template <typename T>
using Streaming = std::expected<StreamPtr<T>, Status>;

// A stream of messages read whole before the answer starts (the lists).
template <typename T>
class VectorStream final : public MessageStream<T> {
 public:
  explicit VectorStream(std::vector<T> items) : items_(std::move(items)) {}

  std::optional<StreamItem<T>> next(std::stop_token) override {
    if (next_ == items_.size()) return std::nullopt;
    return StreamItem<T>(std::move(items_[next_++]));
  }

 private:
  std::vector<T> items_;
  std::size_t next_ = 0;
};

template <typename T>
Streaming<T> stream_of(std::vector<T> items) {
  return StreamPtr<T>(std::make_unique<VectorStream<T>>(std::move(items)));
}

// The fifteen operations, in the order of the service's procedures. The
// request is the decoded message; its fields hold their defaults when the
// client did not send them, so each operation checks what it needs.
class ServiceComm {
 public:
  virtual ~ServiceComm() = default;

  virtual Unary<api::AutoSyncLimitSetting> get_auto_sync_limit(
      const api::GetAutoSyncLimitSettingRequest& request) = 0;
  virtual Unary<api::Property> get_property(const api::GetPropertyRequest& request) = 0;
  virtual Streaming<api::ServiceStatus> get_service_status(const api::GetServiceStatusRequest& request) = 0;
  virtual Streaming<api::Conflict> list_conflicts(const api::ListConflictsRequest& request) = 0;
  virtual Streaming<api::SyncError> list_errors(const api::ListErrorsRequest& request) = 0;
  virtual Streaming<api::Group> list_groups(const api::ListGroupsRequest& request) = 0;
  virtual Streaming<api::Space> list_spaces(const api::ListSpacesRequest& request) = 0;
  virtual Unary<api::LoginResponse> login(const api::LoginRequest& request) = 0;
  virtual Unary<api::Property> pause_automatic_sync(const api::PauseAutomaticSyncRequest& request) = 0;
  virtual Unary<api::ResolveConflictResponse> resolve_conflict(const api::ResolveConflictRequest& request) = 0;
  virtual Unary<api::SendMfaCodeResponse> send_mfa_code(const api::SendMfaCodeRequest& request) = 0;
  virtual Unary<api::AutoSyncLimitSetting> set_auto_sync_limit(const api::AutoSyncLimitSetting& request) = 0;
  virtual Unary<api::Group> set_group_sync_state(const api::SetGroupSyncStateRequest& request) = 0;
  virtual Unary<api::Property> set_property(const api::SetPropertyRequest& request) = 0;
  virtual Unary<api::SyncNowResponse> sync_now(const api::SyncNowRequest& request) = 0;
};

}  // namespace tarvik::comm
