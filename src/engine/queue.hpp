// The operation queue: runs the transfers (engine/queue_item.hpp) that the
// executor decides on while it walks one space, at most four at a time.
//
// The executor creates one QueueManager per run, adds one item per transfer
// (add_item) and at the end closes the queue (close), which waits until every
// transfer it was given has finished. Inside, one queue thread owns all the
// queue's state and handles one message at a time from a single channel of
// capacity 1: instructions of the manager (AddItem, Close) and results of the
// transfer threads. Rules that follow:
//   - The first four items start at once in the order added; while four run,
//     further items wait (held packed: engine/queue_waiting.hpp), and each
//     result starts exactly one waiting item,
//     the one added last (last in, first out). Nothing is retried, cancelled
//     or merged; kinds have no priority.
//   - Results are handled one at a time: a transfer thread waits until the
//     queue thread has taken the previous message.
//   - The number of running plus waiting transfers is published as
//     PendingOperations after every accepted item and after every result;
//     on Close only when nothing runs or waits (then 0). A count the status
//     has not taken its previous change for yet is not waited for: the
//     newest count is kept and offered again at the next event or shortly
//     after; the last count always goes out before the queue ends.
//   - A failed transfer is listed as a sync error for its full local path
//     (state::SyncingError::from_queue_error); the others go on.
//   - add_item waits only until the queue thread has taken the previous
//     message, never for a transfer.
//   - A transfer that succeeded leaves its row; the rows are stored by one
//     row writer thread, many in one transaction: what has come in is handed
//     to the writer when a batch is full, when nothing runs or waits, or
//     when the oldest of them has waited the row delay (one second unless a
//     test sets it), so a row is stored about a second after its file is in
//     place (later only while the writer still stores the batch before).
//     Never before the transfer has put its file in place and the folder it
//     moved the file into is flushed (the writer flushes each folder once
//     for the whole batch).
//     A row that cannot be stored, or whose folder cannot be flushed, is
//     its item's failure, listed as above. The queue ends only once every row is
//     stored, so a pass never reads rows, or ends, with rows still pending;
//     a crash may lose the rows of the transfers of about the last second,
//     never a file.
//
// Staging folder: each queue makes its own folder "tarvik-app-queue-XXXXXX"
// (mkdtemp) inside the folder it is given, which is the application data
// folder next to the databases: on the same file system as the sync root in
// the usual set-up, never the system temporary folder, never inside the sync
// root. Downloads are written there and moved into place; the folder is
// removed, with whatever a failed download left in it, when the queue ends.
// One folder serves every download of the queue: it never holds more than
// the few files in flight, and fresh folders inside it for later downloads
// made a first sync on ext4 about a third slower.
//
// No transfer outlives its manager: close() and the destructor (for a
// manager dropped without close, on any way out of the executor's run) both
// let the queue finish every running and waiting transfer and wait for the
// queue thread and its transfer threads to end.
//
// Thread-safety: add_item may be called from any thread; close() and the
// destructor need exclusive use of the manager. The client and the node
// states of the items are used from up to four transfer threads at once,
// the node states also from the row writer; the status updater and the
// sync-error list from the queue thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <variant>

#include "client/mod.hpp"
#include "engine/queue_item.hpp"
#include "state.hpp"
#include "status/mod.hpp"
#include "util/channel.hpp"
#include "util/general_error.hpp"
#include "util/io_error.hpp"

namespace tarvik::queue {

// Transfers that run at once.
inline constexpr std::size_t kMaxRunning = 4;
// How long a finished transfer's row may wait for others to share its commit.
inline constexpr std::chrono::milliseconds kRowDelay{1000};
// The name of a staging folder: this prefix and six random characters.
inline constexpr std::string_view kStagingPrefix = "tarvik-app-queue-";

// A message from the manager to the queue thread.
struct QueueInstructions {
  struct AddItem {
    QueueItem item;
  };
  struct Close {};
  std::variant<AddItem, Close> value;
};

// The steps of the queue thread, reported to tests that follow it. Called on
// the queue thread, after the step was taken; keep it short.
struct QueueTrace {
  enum class Step : std::uint8_t {
    Started,         // a transfer was handed to a transfer thread (path given)
    ReceivedResult,  // a transfer's result was handled (path given)
    ReceivedClose,   // Close was received
    Complete,        // the queue ends; the staging folder is removed next
  };
  std::function<void(Step step, std::string_view local_path)> on_step;
};

class QueueManager {
 public:
  // Creates the staging folder inside `staging_parent` (made when missing)
  // and starts the queue thread. `client` is used by the transfer threads;
  // `status_updater` receives PendingOperations and the error counts;
  // failed transfers are listed in `sync_errors` (the process-wide lists by
  // default); `row_delay` is the longest a row waits for a batch (tests
  // shorten it). Fails only with the file-system error of making the staging
  // folder; no thread is started then.
  [[nodiscard]] static std::expected<QueueManager, util::IoError> create(
      std::shared_ptr<const client::ApiClientTrait> client, status::ServiceStatusUpdater status_updater,
      std::string_view staging_parent, state::SyncCell& sync_errors = state::STATE(), QueueTrace trace = {},
      std::chrono::milliseconds row_delay = kRowDelay);

  QueueManager(QueueManager&& other) noexcept;
  QueueManager& operator=(QueueManager&& other) noexcept;
  QueueManager(const QueueManager&) = delete;
  QueueManager& operator=(const QueueManager&) = delete;
  // Without close(): closes the queue and waits as close() does; every
  // transfer handed over still runs to its end.
  ~QueueManager();

  // Hands `item` to the queue thread, waiting while the previous message
  // has not been taken. Fails with "failed to send queue instruction to add
  // an item" once the queue no longer takes instructions (after close());
  // the item is dropped then.
  [[nodiscard]] std::expected<void, util::GeneralError> add_item(QueueItem item) const;

  // Sends Close and waits until every transfer given has finished and the
  // queue has ended (staging folder removed). Errors: "failed to send queue
  // instruction to close queue" when the queue no longer takes instructions
  // (close() called before; nothing is waited for then), or a text naming
  // the fault when the queue thread ended abnormally.
  [[nodiscard]] std::expected<void, util::GeneralError> close();

  // The staging folder (full path). It exists until the queue has ended.
  const std::string& staging_dir() const { return staging_dir_; }

  struct Message;  // what the queue thread receives; defined in queue.cpp
  struct Outcome;  // how the queue thread ended; defined in queue.cpp

 private:
  QueueManager(util::Sender<Message> sender, std::thread thread, std::string staging_dir,
               std::shared_ptr<Outcome> outcome);
  // Sends Close (unless sent before) and joins the queue thread.
  [[nodiscard]] std::expected<void, util::GeneralError> finish();

  std::unique_ptr<util::Sender<Message>> sender_;  // null once Close was sent
  std::thread thread_;                              // the queue thread
  std::string staging_dir_;
  std::shared_ptr<Outcome> outcome_;
};

}  // namespace tarvik::queue
