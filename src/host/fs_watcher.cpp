#include "host/fs_watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "logging.hpp"
#include "tree.hpp"

namespace tarvik::fs_watcher {

namespace {

constexpr std::string_view kLogTarget = "tarvik_helper::fs_watcher";
constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF;

std::string kind_of(std::uint32_t mask) {
  if (mask & IN_Q_OVERFLOW) return "Overflow";
  if (mask & IN_CREATE) return "Create";
  if (mask & (IN_DELETE | IN_DELETE_SELF)) return "Remove";
  if (mask & (IN_MOVED_FROM | IN_MOVED_TO | IN_MOVE_SELF)) return "Rename";
  if (mask & IN_ATTRIB) return "Metadata";
  return "Modify";
}

// How long retry_unwatched() waits for the watcher thread: a pass goes on
// without the new list rather than hang on a watcher that is stuck.
constexpr auto kRetryWait = std::chrono::seconds(10);

bool is_folder_no_follow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string join(const std::string& folder, std::string_view name) {
  if (!folder.empty() && folder.back() == '/') return folder + std::string(name);
  return folder + "/" + std::string(name);
}

}  // namespace

std::string Event::debug() const {
  std::string out = fmt::format("Event {{ kind: {}, paths: [", kind);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (i > 0) out += ", ";
    out += util::quote(paths[i]);
  }
  return out + "] }";
}

bool changes_entries(const Event& event) {
  return event.kind == "Create" || event.kind == "Remove" || event.kind == "Rename";
}

bool should_ignore_path(std::string_view root, std::string_view path) {
  while (root.size() > 1 && root.ends_with('/')) root.remove_suffix(1);
  if (!path.starts_with(root)) return false;
  std::string_view below = path.substr(root.size());
  if (!below.empty() && below.front() != '/' && root != "/") return false;  // "/r/Sx" is not below "/r/S"
  return tree::Tree::is_filtered_root_path(below);
}

void ChangeMarker::on_event(const Event& event, Clock::time_point now) {
  bool ignored = std::any_of(event.paths.begin(), event.paths.end(),
                             [this](const std::string& p) { return should_ignore_path(root_, p); });
  // Where an entry changed counts at once, debounced or not: a pass asks
  // whether the disk around a folder stayed still since its walk. A write to
  // a file's content or attributes (a log kept written, an upload's
  // write-back) changes no entry and is no reason to hold a deletion.
  if (!ignored && changes_entries(event)) {
    for (const auto& path : event.paths) flags_.note_change(path);
  }
  if (last_mark_ && now - *last_mark_ < debounce_) {
    TK_LOG_DEBUG(kLogTarget, "debounced filesystem event");
    // Held back, not dropped: the last change of a burst must still count.
    if (!ignored) pending_ = true;
    return;
  }
  if (ignored) {
    TK_LOG_DEBUG(kLogTarget, "should ignore event {}", event.debug());
    return;
  }
  raise(now);
}

void ChangeMarker::on_tick(Clock::time_point now) {
  if (pending_ && last_mark_ && now - *last_mark_ >= debounce_) raise(now);
}

void ChangeMarker::mark(Clock::time_point now) {
  flags_.note_change({});
  raise(now);
}

void ChangeMarker::raise(Clock::time_point now) {
  auto r = flags_.file_system_change();
  if (!r) {
    TK_LOG_ERROR(kLogTarget, "marking file system changed: {}", r.error().debug());
    return;
  }
  last_mark_ = now;
  pending_ = false;
}

std::optional<ChangeMarker::Clock::time_point> ChangeMarker::due() const {
  if (!pending_ || !last_mark_) return std::nullopt;
  return *last_mark_ + debounce_;
}

struct Watcher::Impl {
  Impl(std::string root, change_state::ChangeStateCell& flags, Options options)
      : root_(std::move(root)), options_(options), flags_(flags), marker_(flags, options.debounce, root_) {}

  ~Impl() {
    if (thread_.joinable()) {
      {
        std::lock_guard l(retry_mu_);
        stopping_ = true;
      }
      retry_done_.notify_all();
      std::uint64_t one = 1;
      [[maybe_unused]] auto n = ::write(stop_fd_, &one, sizeof one);
      thread_.join();
    }
    for (int fd : {inotify_fd_, stop_fd_, retry_fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::expected<void, util::GeneralError> start() {
    inotify_fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_fd_ < 0) return std::unexpected(os_error("inotify_init1", root_));
    stop_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (stop_fd_ < 0) return std::unexpected(os_error("eventfd", root_));
    retry_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (retry_fd_ < 0) return std::unexpected(os_error("eventfd", root_));
    if (!is_folder_no_follow(root_)) {
      return std::unexpected(util::GeneralError(fmt::format("cannot watch {}: not a folder", util::quote(root_))));
    }
    int wd = ::inotify_add_watch(inotify_fd_, root_.c_str(), kMask | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return std::unexpected(os_error("inotify_add_watch", root_));
    remember(wd, root_);
    root_wd_ = wd;
    add_below(root_);
    publish_unwatched();
    thread_ = std::thread([this] { run(); });
    return {};
  }

  std::size_t watched() const {
    std::lock_guard l(mu_);
    return paths_.size();
  }

  void retry_unwatched() {
    std::unique_lock l(retry_mu_);
    const std::uint64_t wanted = ++retries_asked_;
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(retry_fd_, &one, sizeof one);
    if (!retry_done_.wait_for(l, kRetryWait, [&] { return retries_done_ >= wanted || stopping_; })) {
      TK_LOG_WARN(kLogTarget, "the watcher did not look at the unwatched folders in time");
    }
  }

 private:
  enum class Added : std::uint8_t { Watched, Gone, Unwatched };

  static util::GeneralError os_error(std::string_view call, const std::string& path) {
    return util::GeneralError(
        fmt::format("{} {}: {}", call, util::quote(path), util::IoError::from_errno(errno).display()));
  }

  void remember(int wd, std::string path) {
    std::lock_guard l(mu_);
    paths_[wd] = std::move(path);
  }
  void forget(int wd) {
    std::lock_guard l(mu_);
    paths_.erase(wd);
  }
  std::optional<std::string> path_of(int wd) const {
    std::lock_guard l(mu_);
    auto it = paths_.find(wd);
    if (it == paths_.end()) return std::nullopt;
    return it->second;
  }

  // Watches `folder` and every folder below it (links are never followed).
  // Called for a folder that appears. Below a folder that cannot be
  // watched the walk goes on: those folders are listed as unwatched too.
  void add_tree(const std::string& folder) {
    if (add_one(folder) == Added::Gone) return;
    add_below(folder);
  }

  void add_below(const std::string& top) {
    std::vector<std::string> pending{top};
    while (!pending.empty()) {
      std::string folder = std::move(pending.back());
      pending.pop_back();
      DIR* dir = ::opendir(folder.c_str());
      if (dir == nullptr) continue;  // gone meanwhile: its removal is an event of its own
      while (dirent* entry = ::readdir(dir)) {
        std::string_view name = entry->d_name;
        if (name == "." || name == "..") continue;
        if (entry->d_type != DT_DIR && entry->d_type != DT_UNKNOWN) continue;
        std::string child = join(folder, name);
        if (!is_folder_no_follow(child)) continue;
        if (add_one(child) != Added::Gone) pending.push_back(std::move(child));
      }
      ::closedir(dir);
    }
  }

  // One watch more, unless the limit for tests is reached: the kernel
  // answers an existing watch with its descriptor, so only a new one counts.
  int add_watch(const std::string& folder) {
    int wd = ::inotify_add_watch(inotify_fd_, folder.c_str(), kMask | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0 || !options_.max_watches_for_testing || path_of(wd)) return wd;
    if (watched() >= *options_.max_watches_for_testing) {
      ::inotify_rm_watch(inotify_fd_, wd);
      errno = ENOSPC;
      return -1;
    }
    return wd;
  }

  Added add_one(const std::string& folder) {
    int wd = add_watch(folder);
    if (wd >= 0) {
      remember(wd, folder);
      if (unwatched_.erase(folder) > 0) unwatched_changed_ = true;
      return Added::Watched;
    }
    const int code = errno;
    if (code == ENOENT || code == ENOTDIR) {  // gone or replaced meanwhile
      if (unwatched_.erase(folder) > 0) unwatched_changed_ = true;
      return Added::Gone;
    }
    // Changes in that folder would go unseen: until it is watched, every
    // pass must look at everything.
    if (unwatched_.insert_or_assign(folder, code).second) unwatched_changed_ = true;
    if (!warned_) {
      TK_LOG_WARN(kLogTarget, "cannot watch {}: {}; marking the file system changed", util::quote(folder),
                  util::IoError::from_errno(code).display());
      warned_ = true;
    } else {
      TK_LOG_DEBUG(kLogTarget, "cannot watch {} either", util::quote(folder));
    }
    mark();
    return Added::Unwatched;
  }

  // A folder removed or moved away takes the unwatched folders below it along.
  void drop_unwatched_below(const std::string& folder) {
    const std::string prefix = folder + "/";
    auto removed = std::erase_if(unwatched_, [&](const auto& entry) {
      return entry.first == folder || entry.first.starts_with(prefix);
    });
    if (removed > 0) unwatched_changed_ = true;
  }

  // Hands the list to the change flags when it changed.
  void publish_unwatched() {
    if (!std::exchange(unwatched_changed_, false)) return;
    if (unwatched_.empty()) {
      if (warned_) TK_LOG_INFO(kLogTarget, "every folder of {} is watched again", util::quote(root_));
      warned_ = false;
      flags_.set_unwatched(std::nullopt);
      return;
    }
    const auto& [first, code] = *unwatched_.begin();
    using Cause = change_state::UnwatchedFolders::Cause;
    flags_.set_unwatched(change_state::UnwatchedFolders{first, unwatched_.size(),
                                                        code == ENOSPC ? Cause::WatchLimit : Cause::Other,
                                                        util::IoError::from_errno(code).display()});
  }

  // Walks the whole root again: watches freed meanwhile are taken, and
  // folders made inside unwatched ones are found.
  void retry() {
    if (!unwatched_.empty() && root_wd_ >= 0) {
      unwatched_.clear();
      unwatched_changed_ = true;
      add_below(root_);
    }
    publish_unwatched();
  }

  void run() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      pollfd fds[3] = {{inotify_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}, {retry_fd_, POLLIN, 0}};
      int ready = poll(fds, 3, poll_timeout_ms());
      if (ready < 0) {
        if (errno == EINTR) continue;
        // Ending here would leave every later change unmarked for the life
        // of the service; the inotify queue keeps events meanwhile.
        TK_LOG_ERROR(kLogTarget, "watch error: {}", util::IoError::from_errno(errno).display());
        std::this_thread::sleep_for(options_.poll_failure_pause);
        if (stopping_) return;
        continue;
      }
      if (fds[1].revents != 0) return;
      if (ready > 0 && (fds[0].revents & POLLIN)) read_events(buffer, sizeof buffer);
      on_tick();
      if (ready > 0 && (fds[2].revents & POLLIN)) answer_retry();
      publish_unwatched();
    }
  }

  void answer_retry() {
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(retry_fd_, &count, sizeof count);
    std::uint64_t asked = 0;
    {
      std::lock_guard l(retry_mu_);
      asked = retries_asked_;
    }
    retry();
    {
      std::lock_guard l(retry_mu_);
      retries_done_ = std::max(retries_done_, asked);
    }
    retry_done_.notify_all();
  }

  int poll(pollfd* fds, nfds_t count, int timeout_ms) {
    if (options_.poll_for_testing) return options_.poll_for_testing(fds, count, timeout_ms);
    return ::poll(fds, count, timeout_ms);
  }

  int poll_timeout_ms() const {
    std::optional<std::chrono::milliseconds> wait;
    if (auto due = marker_.due()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*due - std::chrono::steady_clock::now());
      wait = std::max(left, std::chrono::milliseconds(0)) + std::chrono::milliseconds(1);
    }
    if (root_wd_ < 0) wait = wait ? std::min(*wait, options_.root_retry) : options_.root_retry;
    return wait ? static_cast<int>(wait->count()) : -1;
  }

  void read_events(char* buffer, std::size_t size) {
    for (;;) {
      ssize_t n = ::read(inotify_fd_, buffer, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) TK_LOG_ERROR(kLogTarget, "watch error: {}", util::IoError::from_errno(errno).display());
        return;
      }
      for (char* p = buffer; p < buffer + n;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        on_inotify(*e);
        p += sizeof(inotify_event) + e->len;
      }
    }
  }

  void on_inotify(const inotify_event& e) {
    if (e.mask & IN_Q_OVERFLOW) {
      TK_LOG_WARN(kLogTarget, "file-system events were lost; marking the file system changed");
      mark();
      if (root_wd_ >= 0) add_below(root_);  // folders made meanwhile were not seen
      return;
    }
    auto folder = path_of(e.wd);
    if (e.mask & IN_IGNORED) {
      forget(e.wd);
      if (e.wd == root_wd_) root_wd_ = -1;
      return;
    }
    if (!folder) return;
    if (e.wd == root_wd_ && (e.mask & IN_MOVE_SELF)) drop_root();
    std::string path = e.len > 0 ? join(*folder, e.name) : *folder;
    if ((e.mask & IN_ISDIR) && (e.mask & (IN_DELETE | IN_MOVED_FROM))) drop_unwatched_below(path);
    if ((e.mask & IN_ISDIR) && (e.mask & (IN_CREATE | IN_MOVED_TO))) add_tree(path);
    handle(Event{kind_of(e.mask), {std::move(path)}});
  }

  // The root was moved away: its watches now follow the moved folder, which
  // is no longer the sync root. Watch the root path again once it exists.
  void drop_root() {
    std::map<int, std::string> old;
    {
      std::lock_guard l(mu_);
      old.swap(paths_);
    }
    for (const auto& [wd, path] : old) ::inotify_rm_watch(inotify_fd_, wd);
    root_wd_ = -1;
    if (!unwatched_.empty()) {
      unwatched_.clear();
      unwatched_changed_ = true;
    }
  }

  void handle(const Event& event) { marker_.on_event(event, std::chrono::steady_clock::now()); }
  void mark() { marker_.mark(std::chrono::steady_clock::now()); }

  void on_tick() {
    marker_.on_tick(std::chrono::steady_clock::now());
    if (root_wd_ < 0 && is_folder_no_follow(root_)) {
      int wd = ::inotify_add_watch(inotify_fd_, root_.c_str(), kMask | IN_ONLYDIR | IN_DONT_FOLLOW);
      if (wd >= 0) {
        remember(wd, root_);
        root_wd_ = wd;
        add_below(root_);
        TK_LOG_DEBUG(kLogTarget, "watching {} again", util::quote(root_));
        mark();
      }
    }
  }

  const std::string root_;
  const Options options_;
  change_state::ChangeStateCell& flags_;
  int inotify_fd_ = -1;
  int stop_fd_ = -1;
  int retry_fd_ = -1;
  std::thread thread_;
  std::atomic<bool> stopping_ = false;  // set by the destructor; read by the thread

  // Touched only by the watcher thread once it runs.
  int root_wd_ = -1;
  ChangeMarker marker_;
  std::map<std::string, int> unwatched_;  // folder -> errno of its failed watch, ordered by path
  bool unwatched_changed_ = false;        // since the change flags last heard of the list
  bool warned_ = false;                   // the first unwatched folder of this spell was logged

  mutable std::mutex mu_;
  std::map<int, std::string> paths_;  // watch descriptor -> folder; guarded by mu_

  std::mutex retry_mu_;
  std::condition_variable retry_done_;
  std::uint64_t retries_asked_ = 0;  // guarded by retry_mu_
  std::uint64_t retries_done_ = 0;   // guarded by retry_mu_
};

Watcher::Watcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Watcher::~Watcher() = default;

void Watcher::retry_unwatched() { impl_->retry_unwatched(); }

std::size_t Watcher::watched_folders_for_testing() const { return impl_->watched(); }

std::expected<std::unique_ptr<Watcher>, util::GeneralError> watch(std::string root,
                                                                  change_state::ChangeStateCell& flags,
                                                                  Options options) {
  auto impl = std::make_unique<Watcher::Impl>(std::move(root), flags, options);
  TK_TRY(impl->start());
  return std::unique_ptr<Watcher>(new Watcher(std::move(impl)));
}

}  // namespace tarvik::fs_watcher
