#include "comm/server.hpp"

#include <array>
#include <atomic>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/status.h>
#include <openssl/crypto.h>

#include "comm/decode.hpp"

namespace tarvik::comm {

// ---- WorkPool

namespace {
thread_local bool tl_on_worker = false;
}  // namespace

bool WorkPool::on_worker_thread() { return tl_on_worker; }

WorkPool::WorkPool(std::size_t max_threads) : max_threads_(max_threads == 0 ? 1 : max_threads) {}

WorkPool::~WorkPool() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    threads.swap(threads_);
  }
  ready_.notify_all();
  for (auto& t : threads) t.join();
}

void WorkPool::post(std::function<void()> task) {
  {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    if (idle_ < tasks_.size() && threads_.size() < max_threads_) threads_.emplace_back([this] { work(); });
  }
  ready_.notify_one();
}

std::size_t WorkPool::thread_count_for_testing() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void WorkPool::work() {
  tl_on_worker = true;
  std::unique_lock lock(mu_);
  for (;;) {
    ++idle_;
    ready_.wait(lock, [&] { return !tasks_.empty() || stopping_; });
    --idle_;
    if (tasks_.empty()) return;  // stopping, and nothing left to run
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
}

// ---- Adaptors: one per call, typed by the procedure

namespace {

// The encoded items of a streaming answer.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual std::optional<StreamItem<std::string>> next(std::stop_token stop) = 0;
  // As MessageStream::wake_when_ready().
  virtual bool wake_when_ready(std::function<void()> wake) = 0;
};

// What the handler answered: a unary response, a stream, or a status.
using Answer = std::variant<std::string, std::unique_ptr<ByteStream>, Status>;

class Adaptor {
 public:
  virtual ~Adaptor() = default;
  // Decodes one request message of the body; the first is kept.
  virtual std::expected<void, DecodeError> add_message(std::string_view bytes) = 0;
  virtual bool has_request() const = 0;
  virtual Answer call(ServiceComm& handler) = 0;
};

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
    if (!*item) return StreamItem<std::string>(std::unexpected(std::move(item->error())));
    return StreamItem<std::string>(encode(**item));
  }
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
    if (!*result) return Status{StatusCode::INTERNAL, "no stream"};
    return std::unique_ptr<ByteStream>(std::make_unique<EncodingStream<Response>>(std::move(*result)));
  }
};

// Where an operation runs: calls that may wait seconds on the service or
// on a pass must not take the threads of the quick ones.
enum class Lane { Quick, Slow };

struct Route {
  std::string_view path;
  std::unique_ptr<Adaptor> (*make)();
  Lane lane = Lane::Quick;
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
#define TK_STREAM(Name, Req, Resp, op) \
  Route { "/syncservice.ServiceComm/" Name, &make_adaptor<StreamAdaptor<api::Req, api::Resp, &ServiceComm::op>> }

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
    TK_SLOW_UNARY("SyncNow", SyncNowRequest, SyncNowResponse, sync_now),
};

#undef TK_UNARY
#undef TK_SLOW_UNARY
#undef TK_STREAM

std::string_view without_query(std::string_view path) { return path.substr(0, path.find('?')); }

const Route* find_route(std::string_view path) {
  path = without_query(path);
  for (const auto& route : kRoutes) {
    if (route.path == path) return &route;
  }
  return nullptr;
}

grpc::Status to_grpc(const Status& status) { return grpc::Status(status.code, status.message); }

// The bytes of one request message exactly as the client sent them, or
// nothing when they cannot be had: a buffer that gRPC could not read would
// otherwise pass for an empty message, which decodes as a valid request
// with every field at its default.
std::optional<std::string> to_bytes(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  if (!buffer.Dump(&slices).ok()) return std::nullopt;
  std::string out;
  out.reserve(buffer.Length());
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  if (out.size() != buffer.Length()) return std::nullopt;
  return out;
}

grpc::ByteBuffer to_buffer(const std::string& bytes) {
  grpc::Slice slice(bytes);
  return grpc::ByteBuffer(&slice, 1);
}

}  // namespace

// ---- One call

struct ServiceCommServer::Shared {
  Shared(std::shared_ptr<ServiceComm> h, std::size_t max_workers, std::size_t max_slow_workers)
      : handler(std::move(h)), pool(max_workers), slow_pool(max_slow_workers) {}
  std::shared_ptr<ServiceComm> handler;
  WorkPool pool;       // quick operations and the items of every stream
  WorkPool slow_pool;  // operations that wait on the service or a pass
};

namespace {

// The life of one call. gRPC callbacks (reading the body, write results,
// cancellation) arrive on gRPC's threads and only hand work on; the handler
// and the stream run on the pool. Exactly one Finish() ends every call:
// from the read phase, or from the pool once the handler has answered.
class Call final : public grpc::ServerGenericBidiReactor {
 public:
  Call(ServiceCommServer::Shared* shared, grpc::GenericCallbackServerContext* context)
      : shared_(shared), context_(context) {
    const Route* route = find_route(context->method());
    // A call that fails is still read to the end of its body before it is
    // answered: no answer overtakes its request, so the frame guard in
    // front of the server (comm/frame_guard.hpp) never answers a stream
    // that has been answered already.
    if (route == nullptr) {
      failure_ = grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "");
    } else {
      adaptor_ = route->make();
      lane_ = route->lane;
    }
    StartRead(&in_);
  }

  void OnReadDone(bool ok) override {
    if (failure_) {
      in_.Clear();
      if (ok) {
        StartRead(&in_);
      } else {
        Finish(*failure_);
      }
      return;
    }
    if (!ok) {
      // A caller that went before its body was complete gets no operation.
      if (context_->IsCancelled()) {
        Finish(grpc::Status(grpc::StatusCode::CANCELLED, "call ended"));
        return;
      }
      if (!adaptor_->has_request()) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "Missing request message."));
        return;
      }
      (lane_ == Lane::Slow ? shared_->slow_pool : shared_->pool).post([this] { answer(); });
      return;
    }
    auto bytes = to_bytes(in_);
    in_.Clear();
    if (!bytes) {
      failure_ = grpc::Status(grpc::StatusCode::INTERNAL, "the request message could not be read");
    } else if (auto decoded = adaptor_->add_message(*bytes); !decoded) {
      failure_ = grpc::Status(grpc::StatusCode::INTERNAL, decoded.error().message);
    }
    // Our copy of the message, which may hold a password or a code.
    if (bytes && !bytes->empty()) OPENSSL_cleanse(bytes->data(), bytes->size());
    StartRead(&in_);
  }

  void OnWriteDone(bool ok) override {
    if (!ok) {
      finish_stream(grpc::Status(grpc::StatusCode::CANCELLED, "call ended"));
      return;
    }
    shared_->pool.post([this] { pump(); });
  }

  void OnCancel() override {
    stop_.request_stop();
    // A stream waiting for its next item has no thread to see the stop.
    wake_->fire();
  }

  void OnDone() override { delete this; }

 private:
  // On the pool: runs the handler operation.
  void answer() {
    Answer result = adaptor_->call(*shared_->handler);
    adaptor_.reset();
    if (auto* status = std::get_if<Status>(&result)) {
      Finish(to_grpc(*status));
    } else if (auto* response = std::get_if<std::string>(&result)) {
      out_ = to_buffer(*response);
      StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
    } else {
      stream_ = std::move(std::get<std::unique_ptr<ByteStream>>(result));
      StartSendInitialMetadata();
      pump();
    }
  }

  // On the pool: takes the stream's next item and writes it; the write's
  // completion posts the next pump, so one item is in flight at a time.
  // When the stream has nothing yet, no thread waits: its wake-up (or a
  // cancel) posts the next pump.
  void pump() {
    if (!stop_.stop_requested()) {
      wake_->arm();
      // A cancel that came before arm() is seen here; one after it fires.
      if (!stop_.stop_requested() && stream_->wake_when_ready([wake = wake_] { wake->fire(); })) return;
      if (!wake_->disarm()) return;  // fired meanwhile: that pump goes on
    }
    auto item = stream_->next(stop_.get_token());
    if (stop_.stop_requested()) {
      finish_stream(grpc::Status(grpc::StatusCode::CANCELLED, "call ended"));
    } else if (!item) {
      finish_stream(grpc::Status::OK);
    } else if (!*item) {
      finish_stream(to_grpc(item->error()));
    } else {
      out_ = to_buffer(**item);
      StartWrite(&out_);
    }
  }

  void finish_stream(const grpc::Status& status) {
    wake_->end();
    Finish(status);
  }

  // The wake-up of a stream that waits without a thread. It may be called
  // long after the call has ended (a status stream's wake-up stays with the
  // status wakers until the next publication), so it is shared and does
  // nothing once the call has ended.
  class Wake {
   public:
    explicit Wake(Call* call) : call_(call) {}
    // The stream is about to wait.
    void arm() {
      std::lock_guard lock(mu_);
      armed_ = true;
    }
    // The stream did not wait after all; false when a fire() took it.
    bool disarm() {
      std::lock_guard lock(mu_);
      return std::exchange(armed_, false);
    }
    // Posts the next pump, once per arm(), never after end().
    void fire() {
      {
        std::lock_guard lock(mu_);
        if (!armed_ || ended_) return;
        armed_ = false;
      }
      call_->shared_->pool.post([call = call_] { call->pump(); });
    }
    // The call is about to finish.
    void end() {
      std::lock_guard lock(mu_);
      ended_ = true;
    }

   private:
    Call* const call_;
    std::mutex mu_;
    bool armed_ = false;  // guarded by mu_
    bool ended_ = false;  // guarded by mu_
  };

  // Owned by the server, which outlives every call (the grpc::Server waits
  // for its calls to end before it is gone).
  ServiceCommServer::Shared* shared_;
  grpc::GenericCallbackServerContext* context_;  // lives as long as the call
  std::unique_ptr<Adaptor> adaptor_;
  Lane lane_ = Lane::Quick;
  std::optional<grpc::Status> failure_;  // the answer, once the body has been read
  std::unique_ptr<ByteStream> stream_;
  std::stop_source stop_;
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>(this);
  grpc::ByteBuffer in_;
  grpc::ByteBuffer out_;
};

}  // namespace

std::optional<std::string_view> procedure_for_path(std::string_view path) {
  const Route* route = find_route(path);
  if (route == nullptr) return std::nullopt;
  return route->path.substr(route->path.rfind('/') + 1);
}

ServiceCommServer::ServiceCommServer(std::shared_ptr<ServiceComm> handler, std::size_t max_workers,
                                     std::size_t max_slow_workers)
    : shared_(std::make_unique<Shared>(std::move(handler), max_workers, max_slow_workers)) {}

ServiceCommServer::~ServiceCommServer() = default;

grpc::ServerGenericBidiReactor* ServiceCommServer::CreateReactor(grpc::GenericCallbackServerContext* context) {
  return new Call(shared_.get(), context);
}

}  // namespace tarvik::comm
