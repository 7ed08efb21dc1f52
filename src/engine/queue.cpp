#include "engine/queue.hpp"

#include <stdlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "engine/queue_waiting.hpp"
#include "logging.hpp"
#include "remove_dir.hpp"
#include "sentry.hpp"
#include "test_settings.hpp"
#include "util/sys.hpp"

namespace tarvik::queue {

namespace {

constexpr std::string_view kTarget = "tarvik_helper::queue";
// Rows of finished transfers are handed to the row writer once this many
// wait (or nothing is left that could add one, or the oldest has waited the
// row delay), so that a commit carries many rows instead of one. A crash
// loses at most these rows, never a file.
constexpr std::size_t kRowBatch = 256;
// A count the status could not take yet is offered again after this long
// at the latest (sooner when the next event comes).
constexpr std::chrono::milliseconds kPublishRetry{20};

}  // namespace

// The result of one transfer, sent back by the transfer thread that ran it.
// A transfer that succeeded leaves its row, which the row writer stores
// later; the item's result is known only then.
struct Finished {
  std::size_t worker = 0;
  std::string local_path;
  OperationResult result;
  std::optional<RowToStore> row;
};

// The results of a batch of rows, sent back by the row writer: the item's
// local path and its result, for each row in the order given.
struct StoredRows {
  std::vector<std::pair<std::string, OperationResult>> results;
};

struct QueueManager::Message {
  std::variant<QueueInstructions, Finished, StoredRows> value;
};

// How the queue thread ended; written by it before it ends, read after the
// join.
struct QueueManager::Outcome {
  std::optional<std::string> fault;
};

namespace {

using Message = QueueManager::Message;

// A thread that runs the jobs it is handed, one after another, through a
// channel of one slot. The queue thread hands it a job only while it is
// idle (the job's result tells it so), so the slot is always free and
// start() never waits. `body` runs on the thread and takes the jobs until
// the channel closes (stop()).
template <typename Job>
class SingleSlotWorker {
 public:
  explicit SingleSlotWorker(std::function<void(util::Receiver<Job>& jobs)> body) : jobs_(util::channel<Job>(1)) {
    thread_ = std::thread([body = std::move(body), jobs = std::move(jobs_.second)]() mutable { body(jobs); });
  }
  SingleSlotWorker(const SingleSlotWorker&) = delete;
  SingleSlotWorker& operator=(const SingleSlotWorker&) = delete;
  ~SingleSlotWorker() { stop(); }

  void start(Job job) { (void)jobs_.first.send(std::move(job)); }

  // Closes the job channel and waits for the thread to end.
  void stop() {
    { auto closing = std::move(jobs_.first); }
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::pair<util::Sender<Job>, util::Receiver<Job>> jobs_;
  std::thread thread_;
};

using TransferThread = SingleSlotWorker<QueueItem>;
using RowWriter = SingleSlotWorker<std::vector<RowToStore>>;

std::expected<RowToStore, errors::QueueErrorWrapped> transfer(const client::ApiClientTrait& client,
                                                              const std::string& staging_dir, const QueueItem& item) {
  try {
    return item.transfer(client, staging_dir);
  } catch (const std::exception& e) {
    // A fault inside a transfer is that transfer's failure, never the end
    // of the queue: the queue must still get a result for every item.
    return std::unexpected(errors::QueueErrorWrapped{
        util::GeneralError(fmt::format("transfer failed: {}", e.what())), item.local_path});
  }
}

void run_transfer(std::size_t worker, const client::ApiClientTrait& client, const std::string& staging_dir,
                  util::Sender<Message>& results, QueueItem item) {
  auto transferred = transfer(client, staging_dir, item);
  Finished finished{worker, item.local_path, {}, std::nullopt};
  if (transferred) {
    finished.row = std::move(*transferred);
  } else {
    finished.result = std::unexpected(std::move(transferred).error());
  }
  TK_LOG_DEBUG(kTarget, "sending queue item result");
  if (results.send(Message{std::move(finished)})) {
    TK_LOG_DEBUG(kTarget, "sent queue item result");
    return;
  }
  sentry::capture_message("result_tx sender dropped in queue manager", sentry::Level::Error);
  TK_LOG_ERROR(kTarget, "result_tx sender dropped in queue manager");
}

// Transfer thread number `index`: runs the items it is handed and sends each
// result, with the row it leaves, to the queue thread. The rows are stored
// by the row writer, so a transfer thread never waits for a commit (nor for
// another thread's).
std::unique_ptr<TransferThread> make_transfer_thread(std::size_t index,
                                                     std::shared_ptr<const client::ApiClientTrait> client,
                                                     std::string staging_dir, util::Sender<Message> results) {
  return std::make_unique<TransferThread>([index, client = std::move(client), staging_dir = std::move(staging_dir),
                                           results = std::move(results)](util::Receiver<QueueItem>& jobs) mutable {
    // One transfer after another: the thread keeps its connection to the
    // service between them rather than open a new one for most items.
    const auto kept = client->keep_connection_on_this_thread();
    while (auto item = jobs.recv()) run_transfer(index, *client, staging_dir, results, std::move(*item));
  });
}

// Flushes each folder a download of `rows` moved its file into, once for
// all of them, so that no row is stored before the move that put its file
// in place is on the storage device. Gives the folders that could not be
// flushed, with the error.
std::map<std::string, util::IoError, std::less<>> flush_folders(std::span<const RowToStore> rows) {
  std::set<std::string_view> flushed;
  std::map<std::string, util::IoError, std::less<>> failed;
  for (const auto& row : rows) {
    if (row.folder_to_flush.empty() || !flushed.insert(row.folder_to_flush).second) continue;
    test_settings::pause_at(test_settings::Pause::BeforeRowStored, row.folder_to_flush);
    if (auto done = util::sys::fsync_directory(row.folder_to_flush); !done) {
      failed.emplace(row.folder_to_flush, std::move(done).error());
    }
  }
  return failed;
}

// Stores the rows of one node state handle in one go. A fault of the node
// state is every row's failure, never the end of the queue: each item
// still gets a result.
std::vector<std::expected<void, errors::SpaceNodeStateErrors>> store_nodes(
    const space_node_state::SpaceNodeStateTrait& node_state, const std::vector<types::Node>& nodes) {
  std::vector<std::expected<void, errors::SpaceNodeStateErrors>> results;
  std::string fault;
  try {
    results = node_state.set_all(nodes);
    if (results.size() != nodes.size()) fault = "a result is missing";
  } catch (const std::exception& e) {
    fault = e.what();
  }
  if (!fault.empty()) {
    results.assign(nodes.size(), std::unexpected(errors::SpaceNodeStateErrors(
                                     util::GeneralError(fmt::format("storing rows failed: {}", fault)))));
  }
  return results;
}

// Stores the rows of a batch, those of one node state handle in one go (the
// executor gives every item of a run the same handle), and gives each item
// its result, in the order given. A row whose folder could not be flushed
// is not stored: its item fails with that error, as a failed download does.
StoredRows store_rows(std::vector<RowToStore> rows) {
  StoredRows stored;
  stored.results.reserve(rows.size());
  for (auto first = rows.begin(); first != rows.end();) {
    auto last = std::find_if(first, rows.end(), [&](const RowToStore& r) { return r.node_state != first->node_state; });
    const auto unflushed = flush_folders(std::span<const RowToStore>(first, last));
    std::vector<types::Node> nodes;
    nodes.reserve(static_cast<std::size_t>(last - first));
    for (auto it = first; it != last; ++it) {
      if (!unflushed.contains(it->folder_to_flush)) nodes.push_back(std::move(it->node));
    }
    auto results = store_nodes(*first->node_state, nodes);
    for (std::size_t i = 0; first != last; ++first) {
      std::string path = first->local_path;
      if (auto failed = unflushed.find(first->folder_to_flush); failed != unflushed.end()) {
        stored.results.emplace_back(std::move(path), std::unexpected(errors::QueueErrorWrapped{
                                                         client::ApiErrors(failed->second), first->local_path}));
        continue;
      }
      stored.results.emplace_back(std::move(path), std::move(*first).result(std::move(results.at(i++))));
    }
  }
  return stored;
}

// The row writer: stores the batches of rows it is handed, one after
// another, and sends their results to the queue thread, which never waits
// for it.
std::unique_ptr<RowWriter> make_row_writer(util::Sender<Message> results) {
  using Jobs = util::Receiver<std::vector<RowToStore>>;
  return std::make_unique<RowWriter>([results = std::move(results)](Jobs& jobs) mutable {
    while (auto rows = jobs.recv()) {
      if (results.send(Message{store_rows(std::move(*rows))})) continue;
      TK_LOG_ERROR(kTarget, "result_tx sender dropped in queue manager");
    }
  });
}

class InternalQueue {
 public:
  InternalQueue(std::shared_ptr<const client::ApiClientTrait> client, std::string staging_dir,
                util::Receiver<Message> receiver, util::Sender<Message> result_tx,
                status::ServiceStatusUpdater status_updater, state::SyncCell& sync_errors, QueueTrace trace,
                std::chrono::milliseconds row_delay)
      : client_(std::move(client)),
        staging_dir_(std::move(staging_dir)),
        receiver_(std::move(receiver)),
        result_tx_(std::move(result_tx)),
        status_updater_(std::move(status_updater)),
        sync_errors_(sync_errors),
        trace_(std::move(trace)),
        row_delay_(row_delay) {
    workers_.reserve(kMaxRunning);
  }

  // The queue thread's body: the loop, then the end (transfer threads
  // joined, staging folder removed), also after a fault.
  void new_queue(QueueManager::Outcome& outcome) {
    try {
      run();
    } catch (const std::exception& e) {
      outcome.fault = fmt::format("queue thread failed: {}", e.what());
      TK_LOG_ERROR(kTarget, "{}", *outcome.fault);
      // Transfers still running get a refused send and end.
      receiver_.close();
    }
    for (auto& worker : workers_) worker->stop();
    if (writer_) writer_->stop();
    // Only after a fault can rows be left: their files are in place, so they
    // are still stored, though no result is reported any more.
    if (!rows_.empty()) (void)store_rows(std::move(rows_));
    (void)remove_dir::remove_directory(staging_dir_);
  }

 private:
  enum class Next : std::uint8_t { Continue, End };

  void run() {
    while (true) {
      auto message = next_message();
      if (!message && message.error() == util::RecvError::Timeout) {
        flush_rows();
        publish_pending(false);
        continue;
      }
      // Every sender but the manager's lives as long as this loop, so the
      // channel cannot end before Close; should it, it counts as Close.
      Next next = message ? std::visit([this](auto& m) { return handle(m); }, message->value) : handle_close();
      if (next == Next::End) break;
    }
    // The last count always goes out, whatever waited before it.
    publish_pending(true);
    TK_LOG_DEBUG(kTarget, "queue complete");
    step(QueueTrace::Step::Complete, "");
  }

  // The next message; Timeout first when rows the writer could take now
  // fall due, or a count the status did not take is to be offered again,
  // before one comes.
  std::expected<Message, util::RecvError> next_message() {
    const bool rows_wait = !rows_in_writer_ && !rows_.empty();
    if (!rows_wait && !unpublished_) {
      auto message = receiver_.recv();
      if (!message) return std::unexpected(util::RecvError::Closed);
      return std::move(*message);
    }
    auto deadline = std::chrono::steady_clock::time_point::max();
    if (rows_wait) deadline = rows_due_;
    if (unpublished_) deadline = std::min(deadline, std::chrono::steady_clock::now() + kPublishRetry);
    return receiver_.recv_until(deadline);
  }

  Next handle(QueueInstructions& instruction) {
    if (auto* add = std::get_if<QueueInstructions::AddItem>(&instruction.value)) {
      return handle_add(std::move(add->item));
    }
    return handle_close();
  }

  Next handle_add(QueueItem item) {
    TK_LOG_DEBUG(kTarget, "received add item");
    // Nothing more is taken once closing: the caller was told no more would come.
    if (closing_) return Next::Continue;
    if (running_ >= kMaxRunning) {
      items_.push(item);
    } else {
      start_operation(std::move(item));
    }
    log_counts();
    update_pending_operations();
    return Next::Continue;
  }

  Next handle_close() {
    if (closing_) return Next::Continue;
    TK_LOG_DEBUG(kTarget, "received close");
    closing_ = true;
    step(QueueTrace::Step::ReceivedClose, "");
    log_counts();
    if (running_ == 0 && items_.empty()) {
      update_pending_operations();
      flush_rows();
      if (rows_settled()) return Next::End;
    }
    return Next::Continue;
  }

  Next handle(Finished& finished) {
    TK_LOG_DEBUG(kTarget, "received result");
    --running_;
    idle_.push_back(finished.worker);
    if (finished.row) {
      if (rows_.empty()) rows_due_ = std::chrono::steady_clock::now() + row_delay_;
      rows_.push_back(std::move(*finished.row));
    } else if (finished.result) {
      TK_LOG_DEBUG(kTarget, "execute success");
    } else {
      record_failure(finished.result.error());
    }
    step(QueueTrace::Step::ReceivedResult, finished.local_path);
    log_counts();
    if (!items_.empty()) {
      // Last in, first out: the item added most recently starts.
      QueueItem next = items_.pop();
      TK_LOG_DEBUG(kTarget, "starting next operation");
      start_operation(std::move(next));
      update_pending_operations();
      flush_rows();
      return Next::Continue;
    }
    update_pending_operations();
    flush_rows();
    return end_when_settled();
  }

  Next handle(StoredRows& stored) {
    rows_in_writer_ = false;
    for (auto& [path, result] : stored.results) {
      if (result) {
        TK_LOG_DEBUG(kTarget, "execute success");
      } else {
        record_failure(result.error());
      }
    }
    flush_rows();
    return end_when_settled();
  }

  // The queue ends once closed with nothing running or waiting and every
  // row stored: a pass never goes on (to read rows, or to end) before.
  Next end_when_settled() {
    if (closing_ && running_ == 0 && items_.empty() && rows_settled()) {
      TK_LOG_DEBUG(kTarget, "queue empty and closed");
      return Next::End;
    }
    return Next::Continue;
  }

  bool rows_settled() const { return rows_.empty() && !rows_in_writer_; }

  // Hands the waiting rows to the row writer when it is idle and a batch is
  // full, when no transfer is left that could add a row, or when the oldest
  // row has waited the row delay: a kill loses the rows of about the last
  // second only, however long another transfer still runs.
  void flush_rows() {
    if (rows_in_writer_ || rows_.empty()) return;
    const bool more_to_come = running_ > 0 || !items_.empty();
    if (rows_.size() < kRowBatch && more_to_come && std::chrono::steady_clock::now() < rows_due_) return;
    if (!writer_) writer_ = make_row_writer(result_tx_);
    rows_in_writer_ = true;
    std::vector<RowToStore> batch;
    batch.swap(rows_);
    writer_->start(std::move(batch));
  }

  void record_failure(const errors::QueueErrorWrapped& error) {
    TK_LOG_DEBUG(kTarget, "execute failed: {}", error.debug());
    state::SyncState sync_state(status_updater_, sync_errors_);
    auto recorded = sync_state.add_error(state::SyncingError::from_queue_error(error));
    if (!recorded) {
      TK_LOG_ERROR(kTarget, "updating state failed");
      sentry::capture_error(recorded.error());
    }
  }

  void start_operation(QueueItem item) {
    ++running_;
    std::string path = item.local_path;
    worker_for_next().start(std::move(item));
    step(QueueTrace::Step::Started, path);
  }

  // An idle transfer thread; a new one while fewer than kMaxRunning exist.
  TransferThread& worker_for_next() {
    if (idle_.empty()) {
      workers_.push_back(make_transfer_thread(workers_.size(), client_, staging_dir_, result_tx_));
      return *workers_.back();
    }
    std::size_t index = idle_.back();
    idle_.pop_back();
    return *workers_[index];
  }

  // Counts go out as fast as the status takes them, never faster: while
  // the status manager has not taken the previous change, the newest count
  // waits here (replacing an older one) instead of the queue thread waiting
  // there, which would hold up every transfer's result. A first sync has
  // two events per file; the status shows the count of the moment.
  void update_pending_operations() {
    unpublished_ = static_cast<std::uint32_t>(running_ + items_.size());
    publish_pending(false);
  }

  void publish_pending(bool wait) {
    if (!unpublished_) return;
    const std::uint32_t count = *unpublished_;
    std::expected<bool, status::StatusSendError> sent = true;
    if (wait) {
      if (auto done = status_updater_.set_pending_operations(count); !done) sent = std::unexpected(done.error());
    } else {
      sent = status_updater_.try_set_pending_operations(count);
    }
    if (!sent) TK_LOG_DEBUG(kTarget, "update service status failed: {}", sent.error().debug());
    if (!sent || *sent) unpublished_.reset();
  }

  void log_counts() const {
    TK_LOG_DEBUG(kTarget, "closing: {}, running: {}, items: {}", closing_, running_, items_.size());
  }

  void step(QueueTrace::Step s, std::string_view path) const {
    if (trace_.on_step) trace_.on_step(s, path);
  }

  WaitingItems items_;  // waiting, packed; last in, first out
  std::shared_ptr<const client::ApiClientTrait> client_;
  std::string staging_dir_;
  util::Receiver<Message> receiver_;
  util::Sender<Message> result_tx_;  // copied to every transfer thread
  status::ServiceStatusUpdater status_updater_;
  state::SyncCell& sync_errors_;
  QueueTrace trace_;
  std::chrono::milliseconds row_delay_;
  bool closing_ = false;
  std::optional<std::uint32_t> unpublished_;  // a count the status has not taken yet
  std::size_t running_ = 0;  // started, result not yet received; at most kMaxRunning
  std::vector<std::unique_ptr<TransferThread>> workers_;
  std::vector<std::size_t> idle_;  // indexes of workers_ with nothing to do
  std::vector<RowToStore> rows_;   // rows of finished transfers not yet handed to the writer
  std::chrono::steady_clock::time_point rows_due_;  // when the oldest of rows_ goes to the writer
  bool rows_in_writer_ = false;    // a batch is being stored; its results have not come back
  std::unique_ptr<RowWriter> writer_;  // made for the first batch
};

// Makes "<parent>/tarvik-app-queue-XXXXXX" with mkdtemp (mode 0700), making
// the parent first when it is missing.
std::expected<std::string, util::IoError> make_staging_dir(std::string_view parent) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(parent), ec);
  if (ec) return std::unexpected(util::IoError::from_errno(ec.value(), "mkdir", parent));
  std::string path = fmt::format("{}/{}XXXXXX", parent, kStagingPrefix);
  if (::mkdtemp(path.data()) == nullptr) return std::unexpected(util::IoError::from_errno(errno, "mkdtemp", path));
  return path;
}

}  // namespace

std::expected<QueueManager, util::IoError> QueueManager::create(std::shared_ptr<const client::ApiClientTrait> client,
                                                                status::ServiceStatusUpdater status_updater,
                                                                std::string_view staging_parent,
                                                                state::SyncCell& sync_errors, QueueTrace trace,
                                                                std::chrono::milliseconds row_delay) {
  auto [sender, receiver] = util::channel<Message>(1);
  auto staging_dir = TK_TRY(make_staging_dir(staging_parent));
  auto queue = std::make_unique<InternalQueue>(std::move(client), staging_dir, std::move(receiver), sender,
                                               std::move(status_updater), sync_errors, std::move(trace), row_delay);
  auto outcome = std::make_shared<Outcome>();
  std::thread thread([queue = std::move(queue), outcome]() { queue->new_queue(*outcome); });
  return QueueManager(std::move(sender), std::move(thread), std::move(staging_dir), std::move(outcome));
}

QueueManager::QueueManager(util::Sender<Message> sender, std::thread thread, std::string staging_dir,
                           std::shared_ptr<Outcome> outcome)
    : sender_(std::make_unique<util::Sender<Message>>(std::move(sender))),
      thread_(std::move(thread)),
      staging_dir_(std::move(staging_dir)),
      outcome_(std::move(outcome)) {}

QueueManager::QueueManager(QueueManager&& other) noexcept = default;

QueueManager& QueueManager::operator=(QueueManager&& other) noexcept {
  if (this != &other) {
    (void)finish();
    sender_ = std::move(other.sender_);
    thread_ = std::move(other.thread_);
    staging_dir_ = std::move(other.staging_dir_);
    outcome_ = std::move(other.outcome_);
  }
  return *this;
}

QueueManager::~QueueManager() { (void)finish(); }

std::expected<void, util::GeneralError> QueueManager::add_item(QueueItem item) const {
  if (!sender_ || !sender_->send(Message{QueueInstructions{QueueInstructions::AddItem{std::move(item)}}})) {
    return std::unexpected(util::GeneralError("failed to send queue instruction to add an item"));
  }
  return {};
}

std::expected<void, util::GeneralError> QueueManager::close() {
  if (!sender_) return std::unexpected(util::GeneralError("failed to send queue instruction to close queue"));
  return finish();
}

std::expected<void, util::GeneralError> QueueManager::finish() {
  if (!thread_.joinable()) return {};
  std::expected<void, util::GeneralError> result;
  if (sender_) {
    if (!sender_->send(Message{QueueInstructions{QueueInstructions::Close{}}})) {
      result = std::unexpected(util::GeneralError("failed to send queue instruction to close queue"));
    }
  }
  thread_.join();
  // The sender goes only now, so the queue never sees its channel end early.
  sender_.reset();
  if (outcome_->fault && result) result = std::unexpected(util::GeneralError(*outcome_->fault));
  return result;
}

}  // namespace tarvik::queue
