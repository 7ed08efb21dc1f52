#include "comm/mod.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "comm/server.hpp"
#include "logging.hpp"
#include "unix/endpoint.hpp"
#include "util/secret.hpp"
#include "util/sys.hpp"

namespace tarvik::comm {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "tarvik_helper::comm";
constexpr std::uint16_t kSocketMode = 0600;
constexpr std::size_t kReadChunk = 64 * 1024;
// A connection that ends (a GOAWAY sent) gets this long for its last bytes
// to leave before it is closed.
constexpr auto kClosingGrace = std::chrono::seconds(1);
// Memory freed by a burst of connections goes back to the system at most
// this often.
constexpr auto kTrimEvery = std::chrono::seconds(1);

bool out_of_descriptors(const util::IoError& error) {
  int code = error.code();
  return code == EMFILE || code == ENFILE || code == ENOBUFS || code == ENOMEM;
}

// One accepted client connection on the I/O thread.
struct Client {
  util::sys::UniqueFd fd;
  std::unique_ptr<Http2Connection> http2;
  Clock::time_point accepted;
  std::optional<Clock::time_point> idle_since;     // no open stream since
  std::optional<Clock::time_point> closing_since;  // ended; its last bytes leave
  std::uint32_t events = 0;                        // what epoll watches for it
};

class Serving final : public CommServer {
 public:
  Serving(unix::Incoming incoming, std::shared_ptr<ServiceComm> handler, ServeOptions options)
      : options_(std::move(options)),
        service_(std::make_unique<ServiceCommServer>(std::move(handler), io_)),
        incoming_(std::move(incoming)),
        epoll_(::epoll_create1(EPOLL_CLOEXEC), "epoll") {
    watch(io_.fd(), EPOLLIN);
    io_thread_ = std::thread([this] { io_loop(); });
    acceptor_ = std::thread([this] { accept_loop(); });
  }

  ~Serving() override {
    {
      std::lock_guard lock(admission_mu_);
      acceptor_stopping_ = true;
    }
    admission_cv_.notify_all();
    incoming_.wake();
    acceptor_.join();
    stopping_ = true;
    io_.post([] {});
    io_thread_.join();
    // Closing every connection cancels its calls (status streams); the
    // pools then finish the operations still running.
    clients_.clear();
    service_.reset();
    // Results of those operations, and connections accepted meanwhile: dropped.
    (void)io_.take();
  }

  const std::string& socket_path() const override { return incoming_.path(); }
  ServerCounters& counters() override { return service_->counters(); }

 private:
  // ---- the acceptor thread

  // Descriptors taken and not yet served are bounded: past
  // max_waiting_connections the acceptor waits for the I/O thread (the
  // kernel's backlog holds the rest), and while every served connection is
  // busy it closes a new one at once, without waking the I/O thread.
  void accept_loop() {
    for (;;) {
      if (!wait_for_admission_room()) return;
      auto next = incoming_.accept();
      if (!next) {
        TK_LOG_WARN(kTarget, "accept on the control socket failed: {}", next.error());
        // With no descriptor left an immediate retry would only spin.
        if (out_of_descriptors(next.error())) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (!*next) return;  // woken to stop
      util::sys::UniqueFd connection = std::move(**next);
      if (!unix::peer_allowed(connection.get(), options_.allowed_uid)) {
        auto uid = unix::peer_uid(connection.get());
        TK_LOG_WARN(kTarget, "refused a control connection from user id {}",
                    uid ? std::to_string(*uid) : std::string("unknown"));
        continue;  // closed by UniqueFd
      }
      if (no_room_.load()) {
        note_refusal();
        continue;  // closed by UniqueFd
      }
      {
        std::lock_guard lock(admission_mu_);
        ++waiting_;
        service_->counters().connections_waiting.add(1);
      }
      auto fd = std::make_shared<util::sys::UniqueFd>(std::move(connection));
      io_.post([this, fd] {
        left_admission();
        adopt(std::move(*fd));
      });
    }
  }

  bool wait_for_admission_room() {
    std::unique_lock lock(admission_mu_);
    admission_cv_.wait(lock, [&] { return acceptor_stopping_ || waiting_ < options_.max_waiting_connections; });
    return !acceptor_stopping_;
  }

  // I/O thread: one waiting descriptor is taken.
  void left_admission() {
    {
      std::lock_guard lock(admission_mu_);
      --waiting_;
      service_->counters().connections_waiting.sub(1);
    }
    admission_cv_.notify_one();
  }

  // One line for a run of refusals, not one for each, so a flood of
  // connections cannot flood the log too.
  void note_refusal() {
    if (!refusing_.exchange(true)) {
      TK_LOG_WARN(kTarget, "refused a control connection: {} connections are open, the most served at once",
                  options_.max_connections);
    }
  }

  // ---- the I/O thread

  void watch(int fd, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.fd = fd;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev);
  }

  void io_loop() {
    std::vector<epoll_event> events(128);
    while (!stopping_) {
      int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()), 200);
      for (int i = 0; i < n; ++i) {
        const int fd = events[i].data.fd;
        if (fd == io_.fd()) {
          for (auto& task : io_.take()) task();
          continue;
        }
        auto it = clients_.find(fd);
        if (it == clients_.end()) continue;
        if ((events[i].events & (EPOLLHUP | EPOLLERR)) != 0) {
          // Gone both ways: nothing of ours can reach it, and epoll would
          // report it again and again.
          it->second.http2->output().clear();
          it->second.closing_since = Clock::now() - kClosingGrace;
        } else if ((events[i].events & EPOLLIN) != 0) {
          read_from(it->second);
        }
      }
      const auto now = Clock::now();
      flush_all(now);
      if (trim_pending_ && now - last_trim_ > kTrimEvery) {
        ::malloc_trim(0);
        last_trim_ = now;
        trim_pending_ = false;
      }
    }
  }

  void flush_all(Clock::time_point now) {
    bool room = clients_.size() < options_.max_connections;
    for (auto it = clients_.begin(); it != clients_.end();) {
      if (flush(it->second, now)) {
        room = room || evictable(it->second, now);
        ++it;
      } else {
        room = true;
        it = close(it);
      }
    }
    no_room_.store(!room);
  }

  void settle_all() {
    for (auto& [fd, client] : clients_) read_from(client);
    flush_all(Clock::now());
  }

  // At the cap the connection that has been idle longest makes room, so
  // that no set of idle connections locks the desktop application out.
  void adopt(util::sys::UniqueFd fd) {
    // Bytes already waiting (a new stream, a close) decide who is idle.
    if (clients_.size() >= options_.max_connections) settle_all();
    if (clients_.size() >= options_.max_connections && !evict_idle()) {
      note_refusal();  // closed at once, by UniqueFd
      return;
    }
    refusing_ = false;
    service_->counters().connections.add(1);
    const int raw = fd.get();
    Client client{std::move(fd), std::make_unique<Http2Connection>(*service_, options_.limits), Clock::now(),
                  std::nullopt, std::nullopt, EPOLLIN};
    watch(raw, EPOLLIN);
    clients_.emplace(raw, std::move(client));
  }

  // A connection with no stream open, or whose oldest request body has
  // not ended within its deadline, may make room for a new one.
  bool evictable(Client& client, Clock::time_point now) const {
    if (client.closing_since) return false;
    if (client.http2->open_streams() == 0) return true;
    auto unfinished = client.http2->unfinished_since();
    return unfinished && now - *unfinished > options_.limits.request_deadline;
  }

  // The one to go: a connection that has not even sent its preface, else
  // the one idle longest (an overdue request counts from its opening).
  bool evict_idle() {
    const auto now = Clock::now();
    auto rank = [](Client& c) {
      auto since = c.idle_since ? c.idle_since : c.http2->unfinished_since();
      return std::pair(c.http2->preface_complete(), since.value_or(c.accepted));
    };
    auto chosen = clients_.end();
    for (auto it = clients_.begin(); it != clients_.end(); ++it) {
      if (!evictable(it->second, now)) continue;
      if (chosen == clients_.end() || rank(it->second) < rank(chosen->second)) chosen = it;
    }
    if (chosen == clients_.end()) return false;
    // Its GOAWAY tells a gRPC client to connect again at its next call
    // rather than wait out a back-off.
    auto& http2 = *chosen->second.http2;
    http2.terminate(0);
    auto& out = http2.output();
    [[maybe_unused]] auto n = ::send(chosen->first, out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    close(chosen);
    return true;
  }

  void read_from(Client& client) {
    if (client.closing_since || !client.http2->wants_read()) return;
    buffer_.resize(kReadChunk);
    auto n = ::recv(client.fd.get(), buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
      // The client has gone: nothing of ours can reach it any more.
      client.http2->output().clear();
      client.closing_since = Clock::now() - kClosingGrace;
      return;
    }
    const bool goes_on = client.http2->receive(std::string_view(buffer_.data(), static_cast<std::size_t>(n)));
    // The bytes may hold a password or a code.
    util::wipe(buffer_.data(), static_cast<std::size_t>(n));
    if (!goes_on) client.closing_since = Clock::now();
  }

  // Sends what is ready and settles the connection's timers; false when it
  // is to close.
  bool flush(Client& client, Clock::time_point now) {
    auto& http2 = *client.http2;
    if (!client.closing_since) http2.end_overdue_requests(now);
    if (!client.closing_since && !http2.produce()) client.closing_since = now;
    auto& out = http2.output();
    while (!out.empty()) {
      auto n = ::send(client.fd.get(), out.data(), out.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) break;
      if (n <= 0) {
        out.clear();
        return false;
      }
      out.erase(0, static_cast<std::size_t>(n));
      if (!client.closing_since) http2.produce();
    }
    if (client.closing_since) return !out.empty() && now - *client.closing_since < kClosingGrace;
    if (http2.finished()) return false;
    if (http2.open_streams() != 0) {
      client.idle_since.reset();
    } else if (!client.idle_since) {
      client.idle_since = now;
    }
    const bool silent = !http2.preface_complete() && now - client.accepted > options_.preface_timeout;
    const bool idle = client.idle_since && now - *client.idle_since > options_.idle_timeout;
    if (silent || idle) {
      http2.terminate(0);
      client.closing_since = now;
      return flush(client, now);
    }
    std::uint32_t events = (http2.wants_read() ? std::uint32_t{EPOLLIN} : 0u) | (out.empty() ? 0u : std::uint32_t{EPOLLOUT});
    if (events != client.events) {
      epoll_event ev{};
      ev.events = events;
      ev.data.fd = client.fd.get();
      ::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, client.fd.get(), &ev);
      client.events = events;
    }
    return true;
  }

  std::map<int, Client>::iterator close(std::map<int, Client>::iterator it) {
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, it->first, nullptr);
    trim_pending_ = true;
    service_->counters().connections.sub(1);
    return clients_.erase(it);
  }

  // Declaration order is destruction order in reverse: the queue outlives
  // the pools that post to it.
  IoQueue io_;
  ServeOptions options_;
  std::unique_ptr<ServiceCommServer> service_;
  unix::Incoming incoming_;
  util::sys::UniqueFd epoll_;
  std::map<int, Client> clients_;  // by descriptor; I/O thread, then the destructor
  std::vector<char> buffer_;       // I/O thread
  // The last connection was refused for the cap (acceptor or I/O thread).
  std::atomic<bool> refusing_ = false;
  // Every served connection is busy at the cap: the acceptor refuses at
  // once. Set by the I/O thread after each round.
  std::atomic<bool> no_room_ = false;
  std::mutex admission_mu_;
  std::condition_variable admission_cv_;
  std::size_t waiting_ = 0;          // descriptors posted to the I/O thread, not yet taken; guarded by admission_mu_
  bool acceptor_stopping_ = false;   // guarded by admission_mu_
  bool trim_pending_ = false;      // I/O thread
  Clock::time_point last_trim_{};  // I/O thread
  std::atomic<bool> stopping_ = false;
  std::thread io_thread_;
  std::thread acceptor_;
};

util::GeneralError another_helper(const std::string& path);

std::string_view kind_of_file(mode_t mode) {
  if (S_ISREG(mode)) return "a regular file";
  if (S_ISDIR(mode)) return "a folder";
  if (S_ISLNK(mode)) return "a symbolic link";
  if (S_ISSOCK(mode)) return "a socket";
  if (S_ISFIFO(mode)) return "a named pipe";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device file";
  return "a file of unknown type";
}

}  // namespace

std::expected<void, util::GeneralError> clear_socket_path(const std::string& path) {
  auto st = util::sys::lstat(path);
  if (!st) {
    if (st.error().kind() == util::IoKind::NotFound) return {};
    return std::unexpected(util::GeneralError::from(st.error()));
  }
  // Only a socket of our own user can be one an earlier run left behind. A
  // file of any other kind is most likely a mistyped TARVIK_SOCKET, and a
  // socket of another user in the shared /tmp is that user's: neither is
  // ours to remove.
  if (!S_ISSOCK(st->st_mode) || st->st_uid != ::geteuid()) {
    return std::unexpected(util::GeneralError(fmt::format(
        "{} is {} owned by user id {}, not a control socket of this user (id {}); it is left as it is: set "
        "TARVIK_SOCKET to another path (for example under $XDG_RUNTIME_DIR), or remove that file yourself if "
        "nothing needs it",
        util::quote(path), kind_of_file(st->st_mode), st->st_uid, ::geteuid())));
  }
  // Our user's socket may still be served: by another helper with another
  // data folder (the lock covers one data folder and one sync root, the
  // path is shared). Removing it would leave that helper unreachable.
  auto listener = unix::probe(path);
  if (!listener) return std::unexpected(util::GeneralError::from(listener.error()));
  if (*listener == unix::Listener::Gone) return {};
  if (*listener == unix::Listener::Answers) return std::unexpected(another_helper(path));
  if (auto removed = util::sys::unlink(path); !removed && removed.error().kind() != util::IoKind::NotFound) {
    return std::unexpected(util::GeneralError::from(removed.error()));
  }
  return {};
}

std::string control_socket_path() {
  const char* value = std::getenv("TARVIK_SOCKET");
  if (value != nullptr && *value != '\0') return value;
  return kDefaultSocketPath;
}

std::expected<std::unique_ptr<CommServer>, util::IoError> serve_comm(std::shared_ptr<ServiceComm> handler,
                                                                    ServeOptions options) {
  auto incoming = TK_TRY((unix::Endpoint{options.socket_path, kSocketMode}).incoming());
  return std::make_unique<Serving>(std::move(incoming), std::move(handler), std::move(options));
}

namespace {

util::GeneralError another_helper(const std::string& path) {
  return util::GeneralError(
             fmt::format("another tarvik-helper listens on the control socket {}; it is left as it is", util::quote(path)))
      .with_known_cause(util::KnownCause::AnotherHelperOnSocket);
}

// The served socket and the lock that makes it ours; the socket goes first.
class LockedServing final : public CommServer {
 public:
  LockedServing(util::sys::UniqueFd lock, std::unique_ptr<CommServer> serving)
      : lock_(std::move(lock)), serving_(std::move(serving)) {}
  const std::string& socket_path() const override { return serving_->socket_path(); }
  ServerCounters& counters() override { return serving_->counters(); }

 private:
  util::sys::UniqueFd lock_;
  std::unique_ptr<CommServer> serving_;
};

}  // namespace

std::string socket_lock_path(const std::string& socket_path) { return socket_path + ".lock"; }

std::expected<util::sys::UniqueFd, util::GeneralError> lock_socket_path(const std::string& socket_path) {
  const std::string path = socket_lock_path(socket_path);
  int raw = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (raw < 0) {
    return std::unexpected(util::GeneralError(fmt::format(
        "cannot open {}, the lock file of the control socket: {}; set TARVIK_SOCKET to another path (for "
        "example under $XDG_RUNTIME_DIR)",
        util::quote(path), util::IoError::from_errno(errno, "open", path))));
  }
  util::sys::UniqueFd lock(raw, path);
  struct stat st {};
  if (::fstat(lock.get(), &st) != 0) {
    return std::unexpected(util::GeneralError::from(util::IoError::from_errno(errno, "fstat", path)));
  }
  // A lock file of another user in the shared /tmp would let that user
  // keep us from ever serving: it is left, and the start ends with the hint.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return std::unexpected(util::GeneralError(fmt::format(
        "{} is {} owned by user id {}, not a lock file of this user (id {}); it is left as it is: set "
        "TARVIK_SOCKET to another path (for example under $XDG_RUNTIME_DIR), or remove that file yourself if "
        "nothing needs it",
        util::quote(path), kind_of_file(st.st_mode), st.st_uid, ::geteuid())));
  }
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::unexpected(another_helper(socket_path));
    return std::unexpected(util::GeneralError::from(util::IoError::from_errno(errno, "flock", path)));
  }
  return lock;
}

std::expected<std::unique_ptr<CommServer>, util::GeneralError> start_comm_interface(
    const HandlerFactory& make_handler, ServeOptions options) {
  TK_LOG_INFO(kTarget, "Creating comm interface pipe at {}", options.socket_path);
  auto handler = TK_TRY(make_handler());
  // Taken before the look at the path: two starts at once would otherwise
  // both find a stale socket refused, and the later would remove the
  // socket the earlier has just bound.
  auto lock = TK_TRY(lock_socket_path(options.socket_path));
  TK_TRY(clear_socket_path(options.socket_path));
  auto serving = serve_comm(std::move(handler), std::move(options));
  if (!serving) return std::unexpected(util::GeneralError::from(serving.error()));
  return std::make_unique<LockedServing>(std::move(lock), std::move(*serving));
}

}  // namespace tarvik::comm
