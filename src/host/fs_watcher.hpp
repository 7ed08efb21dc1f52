// The file-system watcher: follows every change below the sync root and
// raises the change flag `file_system_changed`, which the next sync pass
// reads and clears. It never starts a pass itself.
//
// It is built on inotify: one watch per folder, added for every folder found
// below the root when watching starts and for every folder that appears
// later. A change is ignored exactly when the trees leave its path out
// (tree::Tree::is_filtered_root_path, on the path below the root). Every
// change of entries not ignored (changes_entries: an item created, removed,
// renamed, moved in or out) is also noted by its path in the change flags
// (ChangeStateCell::note_change), at once, for a pass that asks whether the
// disk around a folder stayed still since its walk; writes to a file's
// content or attributes only raise the flag. After a mark, further
// events within the debounce period (one second) are not marked one by one;
// if any came, one mark is made when the period ends, so the last change of
// a burst is never lost. A failed poll() is logged and watching goes on
// after a short pause: it ends only with the watcher. Events the kernel had
// to drop (queue overflow) mark the flag, with a warning. When the root
// itself goes away it is watched again as soon as it is back, and its
// return is marked.
//
// A folder that cannot be watched (most often the inotify watch limit,
// fs.inotify.max_user_watches) is kept on a list with the folders below it,
// which are tried too; the list goes to the change flags
// (ChangeStateCell::set_unwatched), which keep `file_system_changed` raised
// while it is not empty, so every pass looks at everything. retry_unwatched()
// tries the whole root again; the sync loop calls it before each pass.
//
// Thread-safety: the watcher runs its own thread; the object is owned by one
// thread and stopping it (the destructor) joins that thread.
// retry_unwatched() may be called from any thread while the object lives.
#pragma once

#include <poll.h>

#include <chrono>
#include <functional>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "change_state.hpp"
#include "util/general_error.hpp"

namespace tarvik::fs_watcher {

// One change as the watcher sees it: what happened and the absolute paths.
struct Event {
  std::string kind;  // "Create", "Modify", "Remove", "Rename", "Overflow", ...
  std::vector<std::string> paths;

  // Event { kind: Modify, paths: ["/a/b"] }
  std::string debug() const;
};

// Whether the event creates, removes or renames an entry (moved in or out,
// a watched folder itself removed or moved); not for writes to a file's
// content or attributes.
bool changes_entries(const Event& event);

// Whether a change to `path` (absolute) is left out: it lies below `root`
// and the trees leave it out (tree::Tree::is_filtered_root_path). The text
// of `root` itself never counts.
bool should_ignore_path(std::string_view root, std::string_view path);

// The rules that turn events into marks of `file_system_changed`: ignored
// paths, and the debounce period after a mark, at whose end one mark is made
// if anything not ignored came during it. The watcher thread feeds it events
// and ticks; tests feed it times of their own.
class ChangeMarker {
 public:
  using Clock = std::chrono::steady_clock;

  // Changes are judged by their path below `root`.
  ChangeMarker(change_state::ChangeStateCell& flags, std::chrono::milliseconds debounce, std::string root)
      : flags_(flags), debounce_(debounce), root_(std::move(root)) {}

  void on_event(const Event& event, Clock::time_point now);
  // Makes the mark that was held back, once the period has ended.
  void on_tick(Clock::time_point now);
  // Marks at once, whatever the period (lost events, an unwatched folder),
  // and notes a change anywhere (ChangeStateCell::note_change).
  void mark(Clock::time_point now);
  // When on_tick has a held-back mark to make; none when nothing waits.
  std::optional<Clock::time_point> due() const;

 private:
  void raise(Clock::time_point now);

  change_state::ChangeStateCell& flags_;
  const std::chrono::milliseconds debounce_;
  const std::string root_;
  std::optional<Clock::time_point> last_mark_;
  bool pending_ = false;
};

struct Options {
  std::chrono::milliseconds debounce{1000};
  // How often a missing root is looked for again.
  std::chrono::milliseconds root_retry{500};
  // The wait after a failed poll() before watching goes on; a failure that
  // lasts is then logged about once per pause instead of in a busy loop.
  std::chrono::milliseconds poll_failure_pause{1000};
  // For tests: takes the place of ::poll() on the watcher thread.
  std::function<int(pollfd* fds, nfds_t count, int timeout_ms)> poll_for_testing = {};
  // For tests: at most this many folders are watched at once; one more
  // fails as the kernel's watch limit does (ENOSPC).
  std::optional<std::size_t> max_watches_for_testing = std::nullopt;
};

class Watcher {
 public:
  ~Watcher();
  Watcher(const Watcher&) = delete;
  Watcher& operator=(const Watcher&) = delete;

  // Tries again to watch every folder below the root when some could not
  // be watched, and waits (a few seconds at most) until that is done and
  // the change flags hold the new list. Nothing to do returns at once.
  void retry_unwatched();

  // For tests: the number of folders watched now.
  std::size_t watched_folders_for_testing() const;

 private:
  friend std::expected<std::unique_ptr<Watcher>, util::GeneralError> watch(std::string root,
                                                                           change_state::ChangeStateCell& flags,
                                                                           Options options);
  struct Impl;
  explicit Watcher(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Starts watching `root` and everything below it, marking changes on
// `flags`. Fails when inotify cannot be set up or `root` is not a folder
// that can be watched (for example when it does not exist).
[[nodiscard]] std::expected<std::unique_ptr<Watcher>, util::GeneralError> watch(
    std::string root, change_state::ChangeStateCell& flags, Options options = {});

}  // namespace tarvik::fs_watcher
