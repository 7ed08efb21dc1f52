/*
 * Turns a request path into a route from a constant table, and each route into an adaptor built
 * from templates over its request type, response type and handler operation. The adaptor keeps the
 * first request that decodes, passes it to the handler, and returns encoded bytes, a stream that
 * encodes its items as they are taken, or a status. A call must follow a successful add_message(),
 * since the kept request is dereferenced unchecked; comm/server.cpp tests has_request() before it
 * starts one.
 */
#include "comm/routes.hpp"

#include <array>
#include <utility>

namespace tarvik::comm {
namespace {

std::string encode(const google::protobuf::Message& message) {
  std::string out;
  message.SerializeToString(&out);
  return out;
}

// A request may carry a password or a second-factor code: every decoded
// message is wiped before it goes (wipe_strings).
template <typename Request>
class RequestHolder : public Adaptor {
 public:
  ~RequestHolder() override {
    if (request_) wipe_strings(*request_);
  }
  std::expected<void, DecodeError> add_message(std::string_view bytes) final {
    Request message;
    auto decoded = decode_message(bytes, message);
    // A further message is still decoded, so a malformed one fails the request, but its content is
    // wiped and the first stays. A failed decode is wiped too, as it may have filled some fields.
    if (decoded && !request_) {
      request_ = std::move(message);
    } else {
      wipe_strings(message);
    }
    return decoded;
  }
  bool has_request() const final { return request_.has_value(); }

 protected:
  std::optional<Request> request_;
};

template <typename Request, typename Response, Unary<Response> (ServiceComm::*Op)(const Request&)>
class UnaryAdaptor final : public RequestHolder<Request> {
 public:
  Answer call(ServiceComm& handler) override {
    auto result = (handler.*Op)(*this->request_);
    if (!result) return std::move(result).error();
    return encode(*result);
  }
};

template <typename Response>
class EncodingStream final : public ByteStream {
 public:
  explicit EncodingStream(StreamPtr<Response> inner) : inner_(std::move(inner)) {}
  std::optional<StreamItem<std::string>> next(std::stop_token stop) override {
    auto item = inner_->next(std::move(stop));
    if (!item) return std::nullopt;
    // Two levels of result: an empty optional ends the stream normally, while an item holding an
    // error becomes the trailers' status and ends it early.
    if (!*item) return StreamItem<std::string>(std::unexpected(std::move(item->error())));
    return StreamItem<std::string>(encode(**item));
  }
  // True makes the pump return its pool thread and wait for `wake`; false lets it call next() at
  // once.
  bool wake_when_ready(std::function<void()> wake) override { return inner_->wake_when_ready(std::move(wake)); }

 private:
  StreamPtr<Response> inner_;
};

template <typename Request, typename Response, Streaming<Response> (ServiceComm::*Op)(const Request&)>
class StreamAdaptor final : public RequestHolder<Request> {
 public:
  Answer call(ServiceComm& handler) override {
    auto result = (handler.*Op)(*this->request_);
    if (!result) return std::move(result).error();
    // The pump calls through its stream without a null check, so a null one must become a status
    // here.
    if (!*result) return Status{StatusCode::INTERNAL, "no stream"};
    // The stream can outlive this adaptor, whose request is wiped when it goes, so a stream must
    // not keep a reference to that request.
    return std::unique_ptr<ByteStream>(std::make_unique<EncodingStream<Response>>(std::move(*result)));
  }
};

template <typename A>
std::unique_ptr<Adaptor> make_adaptor() {
  return std::make_unique<A>();
}

#define TK_UNARY(Name, Req, Resp, op) \
  Route { "/syncservice.ServiceComm/" Name, &make_adaptor<UnaryAdaptor<api::Req, api::Resp, &ServiceComm::op>> }
#define TK_SLOW_UNARY(Name, Req, Resp, op)                                                                 \
  Route {                                                                                                  \
    "/syncservice.ServiceComm/" Name, &make_adaptor<UnaryAdaptor<api::Req, api::Resp, &ServiceComm::op>>, \
        Lane::Slow                                                                                         \
  }
#define TK_SYNC_NOW_UNARY(Name, Req, Resp, op)                                                               \
  Route {                                                                                                  \
    "/syncservice.ServiceComm/" Name, &make_adaptor<UnaryAdaptor<api::Req, api::Resp, &ServiceComm::op>>, \
        Lane::SyncNow                                                                                       \
  }
// Without a lane the route is Quick, so opening a stream takes a running slot of the answer gate.
#define TK_STREAM(Name, Req, Resp, op) \
  Route { "/syncservice.ServiceComm/" Name, &make_adaptor<StreamAdaptor<api::Req, api::Resp, &ServiceComm::op>> }

// The size must match the entries: one too many does not compile, one too few leaves a route with
// an empty path and a null `make`, which an empty request path would match.
const std::array<Route, 15> kRoutes = {
    TK_UNARY("GetAutoSyncLimit", GetAutoSyncLimitSettingRequest, AutoSyncLimitSetting, get_auto_sync_limit),
    TK_UNARY("GetProperty", GetPropertyRequest, Property, get_property),
    TK_STREAM("GetServiceStatus", GetServiceStatusRequest, ServiceStatus, get_service_status),
    TK_STREAM("ListConflicts", ListConflictsRequest, Conflict, list_conflicts),
    TK_STREAM("ListErrors", ListErrorsRequest, SyncError, list_errors),
    TK_STREAM("ListGroups", ListGroupsRequest, Group, list_groups),
    TK_STREAM("ListSpaces", ListSpacesRequest, Space, list_spaces),
    TK_SLOW_UNARY("Login", LoginRequest, LoginResponse, login),
    TK_UNARY("PauseAutomaticSync", PauseAutomaticSyncRequest, Property, pause_automatic_sync),
    TK_SLOW_UNARY("ResolveConflict", ResolveConflictRequest, ResolveConflictResponse, resolve_conflict),
    TK_SLOW_UNARY("SendMFACode", SendMfaCodeRequest, SendMfaCodeResponse, send_mfa_code),
    TK_UNARY("SetAutoSyncLimit", AutoSyncLimitSetting, AutoSyncLimitSetting, set_auto_sync_limit),
    TK_UNARY("SetGroupSyncState", SetGroupSyncStateRequest, Group, set_group_sync_state),
    TK_UNARY("SetProperty", SetPropertyRequest, Property, set_property),
    TK_SYNC_NOW_UNARY("SyncNow", SyncNowRequest, SyncNowResponse, sync_now),
};

#undef TK_UNARY
#undef TK_SLOW_UNARY
#undef TK_SYNC_NOW_UNARY
#undef TK_STREAM

// Without a '?', find() gives npos and substr() keeps the whole path.
std::string_view without_query(std::string_view path) { return path.substr(0, path.find('?')); }

}  // namespace

const Route* find_route(std::string_view path) {
  path = without_query(path);
  for (const auto& route : kRoutes) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

std::optional<std::string_view> procedure_for_path(std::string_view path) {
  const Route* route = find_route(path);
  if (route == nullptr) return std::nullopt;
  // The name is cut from the table's path, not the caller's, so the view outlives the argument.
  // For "/syncservice.ServiceComm/Login?x=1" the last '/' of the route is at index 24, and the
  // rest from 25 is "Login".
  return route->path.substr(route->path.rfind('/') + 1);
}

}  // namespace tarvik::comm
