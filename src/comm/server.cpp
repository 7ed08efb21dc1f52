#include "comm/server.hpp"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <deque>
#include <stop_token>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include <nghttp2/nghttp2.h>

#include <fmt/format.h>

#include "comm/answer_gate.hpp"
#include "comm/request_body.hpp"
#include "comm/sync_now_lane.hpp"

namespace tarvik::comm {

using Clock = std::chrono::steady_clock;

namespace {

// grpc-message is percent-encoded: every byte outside the printable ASCII
// range, and '%' itself.
std::string percent_encoded(std::string_view text) {
  std::string out;
  for (char c : text) {
    auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b <= 0x7E && b != '%') {
      out += c;
    } else {
      out += fmt::format("%{:02X}", b);
    }
  }
  return out;
}

// A status text longer than this is cut (at a character's start) and
// marked: nghttp2 cannot send a header block over 64 KiB, and a client
// bounds the header lists it takes.
constexpr std::size_t kMaxStatusMessage = 1024;
constexpr std::string_view kCutMark = " [cut]";

std::string bounded_status_message(std::string_view text) {
  if (text.size() <= kMaxStatusMessage) return std::string(text);
  std::size_t end = kMaxStatusMessage;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + std::string(kCutMark);
}

std::string encoding_text(std::string_view encoding) {
  return fmt::format("Content is compressed with `{}` which isn't supported", encoding);
}

// A message behind its gRPC prefix: flag 0 and the length, big-endian.
void append_message(std::string& out, std::string_view message) {
  const auto n = static_cast<std::uint32_t>(message.size());
  out += '\0';
  out += static_cast<char>(n >> 24);
  out += static_cast<char>(n >> 16);
  out += static_cast<char>(n >> 8);
  out += static_cast<char>(n);
  out += message;
}

}  // namespace

// ---- The server's shared part

struct ServiceCommServer::Shared {
  Shared(std::shared_ptr<ServiceComm> h, IoQueue& q, std::size_t max_workers, std::size_t max_slow_workers)
      : handler(std::move(h)),
        io(q),
        pool(max_workers),
        slow_pool(max_slow_workers),
        sync_now_lane(kMaxSyncNowsPerConnection, counters.sync_nows) {}
  WorkPool& pool_for(Lane lane) { return lane == Lane::Slow ? slow_pool : pool; }
  std::shared_ptr<ServiceComm> handler;
  IoQueue& io;
  ServerCounters counters;
  std::atomic<std::uint64_t> next_connection = 1;
  WorkPool pool;               // quick operations and the items of every stream
  WorkPool slow_pool;          // operations that wait on the service
  SyncNowLane sync_now_lane;   // SyncNow, one at a time, in turn by connection
};

ServiceCommServer::ServiceCommServer(std::shared_ptr<ServiceComm> handler, IoQueue& io, std::size_t max_workers,
                                     std::size_t max_slow_workers)
    : shared_(std::make_unique<Shared>(std::move(handler), io, max_workers, max_slow_workers)) {}

ServiceCommServer::~ServiceCommServer() = default;

ServerCounters& ServiceCommServer::counters() { return shared_->counters; }

namespace {

struct Call;

// The items of a streaming answer, taken on the pool one at a time. Shared
// by the pool task that runs it and by the call; a stream's wake-up holds
// it weakly, since it may come long after the call has ended.
class Pump : public std::enable_shared_from_this<Pump> {
 public:
  Pump(std::unique_ptr<ByteStream> stream, ServiceCommServer::Shared& shared, std::weak_ptr<Call> call)
      : stream_(std::move(stream)), shared_(shared), call_(std::move(call)) {}

  // I/O thread: the previous item has gone into frames; take the next.
  void request() {
    {
      std::lock_guard lock(mu_);
      if (state_ != State::Idle) return;
      state_ = State::Running;
    }
    post_run();
  }

  // I/O thread: the call has ended; a waiting stream is let go.
  void cancel() {
    stop_.request_stop();
    wake();
  }

 private:
  enum class State { Idle, Running, Waiting };

  void post_run() {
    shared_.pool.post([self = shared_from_this()] { self->run(); });
  }

  void wake() {
    {
      std::lock_guard lock(mu_);
      if (state_ != State::Waiting) return;
      state_ = State::Running;
    }
    post_run();
  }

  // On the pool, in state Running. A wake-up can come while this run is
  // still inside wake_when_ready (the stream leaves it with the wakers before
  // it returns) and post the next run at once: the stream lock keeps that
  // run out until this one has left the stream.
  void run() {
    if (stop_.stop_requested()) return;
    std::lock_guard stream_lock(stream_mu_);
    {
      std::lock_guard lock(mu_);
      state_ = State::Waiting;
    }
    std::weak_ptr<Pump> weak = weak_from_this();
    if (stream_->wake_when_ready([weak] {
          if (auto self = weak.lock()) self->wake();
        })) {
      return;  // the wake-up (or a cancel) posts the next run
    }
    {
      std::lock_guard lock(mu_);
      if (state_ != State::Waiting) return;  // a cancel took it: that run goes on
      state_ = State::Running;
    }
    auto item = stream_->next(stop_.get_token());
    if (stop_.stop_requested()) return;
    {
      std::lock_guard lock(mu_);
      state_ = State::Idle;
    }
    deliver(std::move(item));
  }

  void deliver(std::optional<StreamItem<std::string>> item);

  std::unique_ptr<ByteStream> stream_;
  ServiceCommServer::Shared& shared_;
  std::weak_ptr<Call> call_;
  std::stop_source stop_;
  std::mutex stream_mu_;  // held by the run that uses stream_
  std::mutex mu_;
  State state_ = State::Idle;  // guarded by mu_
};

// One stream of a connection: the request as it comes, then the answer as
// it goes. I/O thread only; pool tasks hold it weakly and hand their
// results back through the IoQueue.
struct Call {
  Http2Connection::Impl* connection = nullptr;  // null once the stream is closed
  std::int32_t id = 0;
  Clock::time_point opened;
  std::string path;
  std::optional<std::string> encoding;
  std::size_t header_list = 0;
  const Route* route = nullptr;
  std::unique_ptr<Adaptor> adaptor;
  std::unique_ptr<RequestBody> body;  // null once the body is refused or has ended
  std::optional<Status> failure;      // the answer, once the body has been read
  bool accepts_identity = false;      // the failure is the encoding refusal
  bool dispatched = false;            // the final answer is decided or under way
  bool running = false;               // holds a running slot of the answer gate
  bool early = false;                 // answered before its body ended: reset after the answer
  // The answer's body: prefixed messages not yet in frames, the trailers'
  // status once the last item is in, and whether nghttp2 waits for more.
  std::string out;
  std::size_t out_taken = 0;
  std::optional<Status> trailer;
  bool deferred = false;
  std::shared_ptr<Pump> pump;
};

}  // namespace

// ---- One connection

namespace {

// Counts what the HTTP/2 session allocates, so that no client can make it
// hold more than its bound.
struct MemCount {
  std::size_t used = 0;
};
constexpr std::size_t kHeader = 16;  // keeps the alignment of malloc

void* count_malloc(std::size_t size, void* user) {
  auto* base = static_cast<std::size_t*>(std::malloc(size + kHeader));
  if (base == nullptr) return nullptr;
  *base = size;
  static_cast<MemCount*>(user)->used += size;
  return reinterpret_cast<char*>(base) + kHeader;
}

void count_free(void* ptr, void* user) {
  if (ptr == nullptr) return;
  auto* base = reinterpret_cast<std::size_t*>(static_cast<char*>(ptr) - kHeader);
  static_cast<MemCount*>(user)->used -= *base;
  std::free(base);
}

void* count_calloc(std::size_t n, std::size_t size, void* user) {
  if (size != 0 && n > SIZE_MAX / size) return nullptr;
  void* p = count_malloc(n * size, user);
  if (p != nullptr) std::memset(p, 0, n * size);
  return p;
}

void* count_realloc(void* ptr, std::size_t size, void* user) {
  if (ptr == nullptr) return count_malloc(size, user);
  auto* base = reinterpret_cast<std::size_t*>(static_cast<char*>(ptr) - kHeader);
  const std::size_t old = *base;
  auto* grown = static_cast<std::size_t*>(std::realloc(base, size + kHeader));
  if (grown == nullptr) return nullptr;
  *grown = size;
  auto* count = static_cast<MemCount*>(user);
  count->used = count->used - old + size;
  return reinterpret_cast<char*>(grown) + kHeader;
}

// A token bucket: `burst` at first, `rate` more each second.
class RateLimit {
 public:
  RateLimit(std::uint64_t burst, std::uint64_t rate) : burst_(burst), rate_(rate), tokens_(double(burst)) {}
  bool take() {
    auto now = std::chrono::steady_clock::now();
    tokens_ = std::min(double(burst_), tokens_ + std::chrono::duration<double>(now - last_).count() * double(rate_));
    last_ = now;
    if (tokens_ < 1) return false;
    tokens_ -= 1;
    return true;
  }

 private:
  std::uint64_t burst_;
  std::uint64_t rate_;
  double tokens_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

}  // namespace

struct Http2Connection::Impl {
  Impl(Http2Connection& o, ServiceCommServer::Shared& s, const ConnectionLimits& l)
      : owner(o),
        shared(s),
        limits(l),
        budget(RequestBudget::make(l.max_buffered_requests, s.counters.request_bytes)),
        gate(l.max_queued_answers, l.max_quick_calls_running, s.counters.queued_answers),
        resets(l.reset_burst, l.resets_per_second) {}

  Http2Connection& owner;
  ServiceCommServer::Shared& shared;
  ConnectionLimits limits;
  const std::uint64_t number = shared.next_connection++;
  MemCount mem;
  nghttp2_session* session = nullptr;
  std::unordered_map<std::int32_t, std::shared_ptr<Call>> calls;
  // Streams in the order they were opened, for their body's deadline; a
  // stream dispatched or gone is passed over.
  std::deque<std::int32_t> unfinished;
  std::shared_ptr<RequestBudget> budget;
  AnswerGate gate;
  RateLimit resets;
  bool failed = false;
  bool closing = false;  // the connection is going: nothing more starts

  Call* find(std::int32_t id) {
    auto it = calls.find(id);
    return it == calls.end() ? nullptr : it->second.get();
  }

  void reset(Call& call, std::uint32_t error_code) {
    call.dispatched = true;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, call.id, error_code);
  }

  // ---- the request

  void on_request_headers(Call& call) {
    call.route = find_route(call.path);
    if (call.route == nullptr) {
      call.failure = Status{StatusCode::UNIMPLEMENTED, ""};
    } else if (call.encoding && *call.encoding != "identity") {
      call.failure = Status{StatusCode::UNIMPLEMENTED, encoding_text(*call.encoding)};
      call.accepts_identity = true;
    } else {
      call.adaptor = call.route->make();
      call.body = std::make_unique<RequestBody>(limits.max_message, budget->charge());
    }
  }

  void on_data(Call& call, std::string_view data) {
    if (call.failure || call.dispatched || !call.body) return;  // the rest of a refused body is dropped unread
    auto read = call.body->add(data, [&](std::string_view message, std::optional<Status>& failure) {
      return take_message(call, message, failure);
    });
    if (read == RequestBody::Read::OverBudget) {
      reset(call, NGHTTP2_ENHANCE_YOUR_CALM);
      call.body.reset();
      call.adaptor.reset();
    } else if (read == RequestBody::Read::Failed) {
      call.failure = call.body->failure();
      call.body.reset();
      call.adaptor.reset();
    }
  }

  // The kept request counts on the budget as long as it lives.
  RequestBody::Read take_message(Call& call, std::string_view message, std::optional<Status>& failure) {
    if (!call.adaptor->has_request()) {
      call.adaptor->charge = budget->charge();
      if (!call.adaptor->charge.grow(message.size())) return RequestBody::Read::OverBudget;
    }
    if (auto decoded = call.adaptor->add_message(message); !decoded) {
      failure = Status{StatusCode::INTERNAL, decoded.error().message};
      return RequestBody::Read::Failed;
    }
    return RequestBody::Read::Fine;
  }

  // The client has sent its whole body: the call is answered now, or its
  // operation starts once the answer gate lets it.
  void on_request_end(Call& call) {
    if (call.dispatched) return;
    call.dispatched = true;
    if (!call.failure && call.body && call.body->holds_partial()) {
      call.failure = Status{StatusCode::INTERNAL, "the request message could not be read"};
    }
    call.body.reset();
    if (!call.failure && !call.adaptor->has_request()) {
      call.failure = Status{StatusCode::INTERNAL, "Missing request message."};
    }
    if (call.failure) {
      answer_status(call, *call.failure, call.accepts_identity);
      return;
    }
    std::weak_ptr<Call> weak = calls.at(call.id);
    gate.submit([this, weak] { return start(weak); });
  }

  // Starts the call's operation in its lane; true when it holds a running
  // slot of the gate.
  bool start(const std::weak_ptr<Call>& weak) {
    auto call = weak.lock();
    if (closing || !call || call->connection == nullptr) return false;
    std::shared_ptr<Adaptor> adaptor = std::move(call->adaptor);
    auto* shared_part = &shared;
    auto task = [adaptor, weak, shared_part] {
      // A call whose client has gone while it waited is not run: a queue of
      // cancelled SyncNow calls would otherwise run pass after pass before
      // the next caller's.
      if (weak.expired()) return;
      auto answer = std::make_shared<Answer>(adaptor->call(*shared_part->handler));
      shared_part->io.post([answer, weak] { deliver(weak, std::move(*answer)); });
    };
    const Lane lane = call->route->lane;
    if (lane == Lane::SyncNow) {
      if (!shared.sync_now_lane.post(number, std::move(task))) {
        answer_status(*call, Status{StatusCode::RESOURCE_EXHAUSTED, sync_nows_text()}, false);
      }
      return false;
    }
    shared.pool_for(lane).post(std::move(task));
    call->running = lane == Lane::Quick;
    return call->running;
  }

  static std::string sync_nows_text() {
    return fmt::format("{} SyncNow calls of this connection are already waiting",
                       ServiceCommServer::kMaxSyncNowsPerConnection);
  }

  // A body not ended within the deadline is answered now; the stream is
  // reset once the answer has gone (on_frame_send).
  void end_overdue(Clock::time_point now) {
    while (!unfinished.empty()) {
      Call* call = find(unfinished.front());
      if (call != nullptr && !call->dispatched) {
        if (now - call->opened <= limits.request_deadline) return;
        call->dispatched = true;
        call->early = true;
        call->body.reset();
        call->adaptor.reset();
        answer_status(*call, Status{StatusCode::DEADLINE_EXCEEDED, overdue_text()}, false);
      }
      unfinished.pop_front();
    }
  }

  std::string overdue_text() const {
    return fmt::format("the request did not end within {} ms of its headers", limits.request_deadline.count());
  }

  std::optional<Clock::time_point> oldest_unfinished() {
    while (!unfinished.empty()) {
      Call* call = find(unfinished.front());
      if (call != nullptr && !call->dispatched) return call->opened;
      unfinished.pop_front();
    }
    return std::nullopt;
  }

  // ---- the answer

  // I/O thread: the operation's answer, unless its stream has gone.
  static void deliver(const std::weak_ptr<Call>& weak, Answer answer) {
    auto call = weak.lock();
    if (!call || call->connection == nullptr) return;
    Impl& self = *call->connection;
    // The answer is counted before its slot is free, so the next call
    // starts only if the answers queued leave room.
    struct Leave {
      Impl& self;
      Call& call;
      ~Leave() { self.leave_gate(call); }
    } leave{self, *call};
    if (auto* status = std::get_if<Status>(&answer)) {
      self.answer_status(*call, *status, false);
    } else if (auto* response = std::get_if<std::string>(&answer)) {
      self.queue_answer(*call, *response);
      call->trailer = Status{StatusCode::OK, ""};
      self.answer_body(*call);
    } else {
      call->pump = std::make_shared<Pump>(std::move(std::get<std::unique_ptr<ByteStream>>(answer)), self.shared,
                                          weak);
      self.answer_body(*call);
      call->pump->request();
    }
  }

  // I/O thread: a stream's next item, unless its stream has gone.
  static void deliver_item(const std::weak_ptr<Call>& weak, std::optional<StreamItem<std::string>> item) {
    auto call = weak.lock();
    if (!call || call->connection == nullptr || call->trailer) return;
    if (!item) {
      call->trailer = Status{StatusCode::OK, ""};
    } else if (!*item) {
      call->trailer = std::move(item->error());
    } else {
      call->connection->queue_answer(*call, **item);
    }
    if (call->deferred) {
      call->deferred = false;
      nghttp2_session_resume_data(call->connection->session, call->id);
    }
  }

  void leave_gate(Call& call) {
    if (!call.running) return;
    call.running = false;
    gate.finished();
  }

  void queue_answer(Call& call, std::string_view message) {
    const std::size_t before = call.out.size();
    append_message(call.out, message);
    gate.queued(call.out.size() - before);
  }

  static nghttp2_nv header(std::string_view name, std::string_view value) {
    return nghttp2_nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                      reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                      NGHTTP2_NV_FLAG_NONE};
  }

  // The status headers (or trailers) of `status`.
  static std::vector<nghttp2_nv> status_fields(const Status& status, std::string& code, std::string& message) {
    code = std::to_string(static_cast<int>(status.code));
    std::vector<nghttp2_nv> fields{header("grpc-status", code)};
    if (!status.message.empty()) {
      message = percent_encoded(bounded_status_message(status.message));
      fields.push_back(header("grpc-message", message));
    }
    return fields;
  }

  // A Trailers-Only answer.
  void answer_status(Call& call, const Status& status, bool accepts_identity) {
    std::string code;
    std::string message;
    std::vector<nghttp2_nv> fields{header(":status", "200"), header("content-type", "application/grpc")};
    for (auto& f : status_fields(status, code, message)) fields.push_back(f);
    if (accepts_identity) fields.push_back(header("grpc-accept-encoding", "identity"));
    if (nghttp2_submit_response(session, call.id, fields.data(), fields.size(), nullptr) != 0) {
      reset(call, NGHTTP2_INTERNAL_ERROR);
    }
  }

  // Headers, then the body as its messages come, then trailers.
  void answer_body(Call& call) {
    std::vector<nghttp2_nv> fields{header(":status", "200"), header("content-type", "application/grpc")};
    nghttp2_data_provider body{};
    body.read_callback = &read_body;
    if (nghttp2_submit_response(session, call.id, fields.data(), fields.size(), &body) != 0) {
      reset(call, NGHTTP2_INTERNAL_ERROR);
    }
  }

  static ssize_t read_body(nghttp2_session* session, std::int32_t id, std::uint8_t* buf, std::size_t length,
                           std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto& self = *static_cast<Impl*>(user);
    Call* call = self.find(id);
    if (call == nullptr) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t left = call->out.size() - call->out_taken;
    if (left > 0) {
      const std::size_t n = std::min(left, length);
      std::memcpy(buf, call->out.data() + call->out_taken, n);
      call->out_taken += n;
      if (call->out_taken == call->out.size()) {
        call->out.clear();
        call->out_taken = 0;
        if (call->pump && !call->trailer) call->pump->request();
      }
      self.gate.sent(n);
      return static_cast<ssize_t>(n);
    }
    if (!call->trailer) {
      call->deferred = true;
      return NGHTTP2_ERR_DEFERRED;
    }
    *flags |= NGHTTP2_DATA_FLAG_EOF | NGHTTP2_DATA_FLAG_NO_END_STREAM;
    std::string code;
    std::string message;
    auto fields = status_fields(*call->trailer, code, message);
    if (nghttp2_submit_trailer(session, id, fields.data(), fields.size()) != 0) {
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    return 0;
  }

  // ---- nghttp2's callbacks

  static int on_begin_headers(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& self = *static_cast<Impl*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    if (self.calls.size() >= self.limits.max_streams) {
      // A stream error only: the calls open on the connection go on. Its
      // header block is still decoded by nghttp2 (the table stays in step)
      // and what comes for it is dropped, as nothing knows the stream.
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_REFUSED_STREAM);
      return 0;
    }
    auto call = std::make_shared<Call>();
    call->connection = &self;
    call->id = frame->hd.stream_id;
    call->opened = Clock::now();
    self.calls[call->id] = std::move(call);
    self.unfinished.push_back(frame->hd.stream_id);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto& self = *static_cast<Impl*>(user);
    Call* call = self.find(frame->hd.stream_id);
    if (call == nullptr) return 0;
    call->header_list += namelen + valuelen + 32;
    if (call->header_list > self.limits.max_header_list) {
      // nghttp2 resets the stream; nothing of it reaches a handler.
      call->dispatched = true;
      return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    }
    if (frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;  // the client's trailers
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":path") {
      call->path = v;
    } else if (n == "grpc-encoding") {
      call->encoding = std::string(v);
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& self = *static_cast<Impl*>(user);
    self.owner.preface_complete_ = true;
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    Call* call = self.find(frame->hd.stream_id);
    if (call == nullptr) return 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      self.on_request_headers(*call);
    }
    if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) self.on_request_end(*call);
    return 0;
  }

  static int on_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    auto& self = *static_cast<Impl*>(user);
    if (Call* call = self.find(id)) self.on_data(*call, std::string_view(reinterpret_cast<const char*>(data), len));
    return 0;
  }

  static int on_frame_send(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& self = *static_cast<Impl*>(user);
    // Streams we refuse or reset cost a token too: a client that opens
    // streams only to have them refused is ended like one that resets.
    if (frame->hd.type == NGHTTP2_RST_STREAM && !self.resets.take()) {
      nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
    }
    // An early answer is complete: the client may stop sending its body.
    if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
      Call* call = self.find(frame->hd.stream_id);
      if (call != nullptr && call->early) {
        nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, call->id, NGHTTP2_NO_ERROR);
      }
    }
    return 0;
  }

  // An answer nghttp2 could not send (a header block too large, say):
  // the stream is reset, so it still gets its one final answer.
  static int on_frame_not_send(nghttp2_session* session, const nghttp2_frame* frame, int, void* user) {
    auto& self = *static_cast<Impl*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) return 0;
    if (self.find(frame->hd.stream_id) == nullptr) return 0;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_INTERNAL_ERROR);
    return 0;
  }

  static int on_stream_close(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& self = *static_cast<Impl*>(user);
    auto it = self.calls.find(id);
    if (it == self.calls.end()) return 0;
    self.forget(*it->second);
    self.calls.erase(it);
    return 0;
  }

  // The stream is closed: nothing touches it any more.
  void forget(Call& call) {
    call.connection = nullptr;
    call.body.reset();
    call.adaptor.reset();
    gate.sent(call.out.size() - call.out_taken);
    leave_gate(call);
    if (call.pump) call.pump->cancel();
    call.pump.reset();
  }
};

namespace {

void Pump::deliver(std::optional<StreamItem<std::string>> item) {
  auto shared_item = std::make_shared<std::optional<StreamItem<std::string>>>(std::move(item));
  shared_.io.post([call = call_, shared_item] { Http2Connection::Impl::deliver_item(call, std::move(*shared_item)); });
}

}  // namespace

Http2Connection::Http2Connection(ServiceCommServer& server, const ConnectionLimits& limits)
    : impl_(std::make_unique<Impl>(*this, server.shared(), limits)) {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_session_callbacks_new(&callbacks);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Impl::on_begin_headers);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, &Impl::on_header);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Impl::on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Impl::on_data_chunk);
  nghttp2_session_callbacks_set_on_frame_send_callback(callbacks, &Impl::on_frame_send);
  nghttp2_session_callbacks_set_on_frame_not_send_callback(callbacks, &Impl::on_frame_not_send);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Impl::on_stream_close);

  nghttp2_option* option = nullptr;
  nghttp2_option_new(&option);
  nghttp2_option_set_max_outbound_ack(option, limits.max_outbound_ack);
  nghttp2_option_set_max_settings(option, 16);
  nghttp2_option_set_stream_reset_rate_limit(option, limits.reset_burst, limits.resets_per_second);
  nghttp2_option_set_max_continuations(option, 8);
  nghttp2_option_set_max_deflate_dynamic_table_size(option, 4096);
  nghttp2_option_set_no_closed_streams(option, 1);
  // No stream is reserved for a push.
  nghttp2_option_set_max_reserved_remote_streams(option, 0);

  nghttp2_mem mem{&impl_->mem, &count_malloc, &count_free, &count_calloc, &count_realloc};
  nghttp2_session_server_new3(&impl_->session, callbacks, impl_.get(), option, &mem);
  nghttp2_option_del(option);
  nghttp2_session_callbacks_del(callbacks);

  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits.max_header_list)},
      {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
  };
  nghttp2_submit_settings(impl_->session, NGHTTP2_FLAG_NONE, settings, std::size(settings));
}

Http2Connection::~Http2Connection() {
  impl_->closing = true;
  for (auto& [id, call] : impl_->calls) impl_->forget(*call);
  impl_->calls.clear();
  nghttp2_session_del(impl_->session);
}

bool Http2Connection::receive(std::string_view bytes) {
  if (impl_->failed) return false;
  auto n = nghttp2_session_mem_recv(impl_->session, reinterpret_cast<const std::uint8_t*>(bytes.data()),
                                    bytes.size());
  if (n == NGHTTP2_ERR_FLOODED || n == NGHTTP2_ERR_TOO_MANY_CONTINUATIONS) {
    terminate(NGHTTP2_ENHANCE_YOUR_CALM);
    return false;
  }
  if (n < 0) {
    // Errors nghttp2 ends the session for without a GOAWAY of its own.
    terminate(n == NGHTTP2_ERR_BAD_CLIENT_MAGIC ? NGHTTP2_PROTOCOL_ERROR : NGHTTP2_INTERNAL_ERROR);
    return false;
  }
  if (impl_->mem.used > impl_->limits.max_session_memory) {
    terminate(NGHTTP2_ENHANCE_YOUR_CALM);
    return false;
  }
  return true;
}

bool Http2Connection::produce() {
  while (output_.size() < impl_->limits.max_queued_output) {
    const std::uint8_t* data = nullptr;
    auto n = nghttp2_session_mem_send(impl_->session, &data);
    if (n < 0) {
      impl_->failed = true;
      return false;
    }
    if (n == 0) break;
    output_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
  }
  return !impl_->failed;
}

bool Http2Connection::wants_read() const {
  return !impl_->failed && output_.size() < impl_->limits.max_queued_output &&
         nghttp2_session_want_read(impl_->session) != 0;
}

bool Http2Connection::finished() const {
  if (!output_.empty()) return false;
  if (impl_->failed) return true;
  return nghttp2_session_want_read(impl_->session) == 0 && nghttp2_session_want_write(impl_->session) == 0;
}

std::size_t Http2Connection::open_streams() const { return impl_->calls.size(); }

void Http2Connection::end_overdue_requests(Clock::time_point now) { impl_->end_overdue(now); }

std::optional<Clock::time_point> Http2Connection::unfinished_since() { return impl_->oldest_unfinished(); }

void Http2Connection::terminate(std::uint32_t error_code) {
  // Written by hand: the session may be past using (flooded), and what it
  // still queues for a client that does not read is not ours to wait for.
  const auto last = static_cast<std::uint32_t>(nghttp2_session_get_last_proc_stream_id(impl_->session));
  std::string frame;
  auto put32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) frame += static_cast<char>((v >> shift) & 0xFF);
  };
  frame += std::string("\x00\x00\x08\x07\x00", 5);
  put32(0);
  put32(last & 0x7FFFFFFF);
  put32(error_code);
  output_ += frame;
  impl_->failed = true;
}

}  // namespace tarvik::comm
