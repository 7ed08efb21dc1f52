// The executor's frame: start, walk loop, end phase, close, and the sync
// errors it records.
#include "engine/operator.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include <fmt/format.h>

#include "common.hpp"
#include "engine/beneath.hpp"
#include "engine/placed.hpp"
#include "logging.hpp"
#include "sentry.hpp"
#include "util/unicode.hpp"

namespace tarvik::operator_ {

namespace {

using errors::OperatorErrors;
constexpr std::string_view kGeneric = "SYNC_GENERIC";

std::string status_digits(std::uint16_t status) { return fmt::format("{:03}", status); }

// The code (and message) of a sync error from the error's variant.
std::pair<std::string, std::optional<std::string>> code_and_message(const OperatorErrors& error) {
  using client::ApiErrors;
  const auto& v = error.variant();
  if (const auto* e = std::get_if<OperatorErrors::ClientError>(&v)) {
    const auto& api = e->inner.variant();
    if (const auto* d = std::get_if<ApiErrors::DeleteNodeError>(&api); d && d->status_code) {
      return {status_digits(*d->status_code), std::nullopt};
    }
    if (const auto* f = std::get_if<ApiErrors::NewFolderError>(&api); f && f->status_code) {
      return {*f->status_code, std::nullopt};
    }
    if (const auto* r = std::get_if<ApiErrors::RenameNodeError>(&api); r && r->status_code) {
      return {*r->status_code, std::nullopt};
    }
  } else if (const auto* s = std::get_if<OperatorErrors::SpaceNodeStateError>(&v)) {
    if (const auto* m = std::get_if<errors::SpaceNodeStateErrors::MoveNodeError>(&s->inner.variant())) {
      return {std::string(kGeneric), m->message};
    }
  } else if (const auto* u = std::get_if<OperatorErrors::UnexpectedNone>(&v)) {
    return {std::string(kGeneric), u->message};
  } else if (const auto* c = std::get_if<OperatorErrors::CreateTarvikDirError>(&v)) {
    return {std::string(kGeneric), c->message};
  }
  return {std::string(kGeneric), std::nullopt};
}

// True when `path` lies below one of `removed` (never `path` itself).
bool ancestor_removed(const std::unordered_set<std::string>& removed, std::string_view path) {
  for (auto slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
    if (removed.contains(std::string(path.substr(0, slash)))) return true;
  }
  return false;
}

// True when `path` or something below it is left out of `tree`.
bool holds_left_out(const tree::Tree& tree, std::string_view path) {
  if (tree.left_out().empty()) return false;
  const std::string lower = util::to_lower(path);
  return std::any_of(tree.left_out().begin(), tree.left_out().end(), [&](const tree::LeftOut& item) {
    const std::string key = util::to_lower(item.key);
    return key == lower || (key.starts_with(lower) && key.size() > lower.size() && key[lower.size()] == '/');
  });
}

std::vector<std::string> sorted(const std::unordered_set<std::string>& set) {
  std::vector<std::string> list(set.begin(), set.end());
  std::stable_sort(list.begin(), list.end());
  return list;
}

// The test seam between the decisions and the end phase (operator.hpp).
void pause_before_end_phase() {
  const char* fifo = std::getenv("TARVIK_PAUSE_BEFORE_END_PHASE_FOR_TESTING");
  if (fifo == nullptr || *fifo == '\0') return;
  TK_LOG_INFO(kLogTarget, "pausing before the end phase at {}", fifo);
  const int fd = ::open(fifo, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char byte = 0;
  while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

bool is_not_found(const client::ApiErrors& error) {
  const auto* d = std::get_if<client::ApiErrors::DeleteNodeError>(&error.variant());
  return d && d->status_code == 404;
}

}  // namespace

state::SyncingError op_error_into_sync_error(const OperatorErrors& error, std::optional<std::string> path,
                                             std::optional<std::string> message) {
  auto [code, own_message] = code_and_message(error);
  return state::SyncingError{std::move(code), std::move(path), message ? std::move(message) : std::move(own_message),
                             std::nullopt};
}

Operator::Operator(tree::Differences results, std::string space_id, std::string space_dir,
                   queue::NodeStateHandle node_state, std::shared_ptr<const client::ApiClientTrait> client,
                   state::SyncStateTrait& sync_state, tree::Tree& remote_tree, tree::Tree& local_tree,
                   OperatorSupport support)
    : results_(std::move(results)),
      space_id_(std::move(space_id)),
      space_dir_(std::move(space_dir)),
      node_state_(std::move(node_state)),
      client_(std::move(client)),
      sync_state_(sync_state),
      remote_tree_(remote_tree),
      local_tree_(local_tree),
      support_(std::move(support)) {}

std::expected<std::string, OperatorErrors> Operator::get_full_path(std::string_view rpath) const {
  return TK_TRY(common::join_checked(space_dir_, rpath));
}

std::expected<void, OperatorErrors> Operator::run(status::ServiceStatusUpdater status_updater) {
  TK_LOG_INFO(kLogTarget, "resolving {} {} results", space_dir_, results_.size());
  auto created = queue::QueueManager::create(client_, std::move(status_updater), support_.staging_parent,
                                             support_.transfer_errors, support_.queue_trace);
  if (!created) return std::unexpected(OperatorErrors(std::move(created).error()));
  queue::QueueManager queue = std::move(created).value();
  moved_nodes_.clear();
  // Rows that cannot follow now wait for the pairs that meet them or a later pass.
  if (auto followed = follow_alike_moves(); !followed) {
    TK_LOG_ERROR(kLogTarget, "rows of items moved alike not followed: {:?}", followed.error());
  }

  // The queue is closed on every way out, so that no transfer of this run
  // is still running when the next pass looks at the same files.
  Result walked = walk(queue);
  if (walked) pause_before_end_phase();
  if (walked) walked = cleanup_set();
  TK_LOG_DEBUG(kLogTarget, "closing queue");
  auto closed = queue.close();
  if (!walked) return walked;
  if (!closed) return std::unexpected(OperatorErrors(std::move(closed).error()));
  TK_LOG_DEBUG(kLogTarget, "queue closed");
  forget_stored_placements();
  check_set_aside();
  return {};
}

std::expected<void, OperatorErrors> Operator::walk(queue::QueueManager& queue) {
  TK_TRY(pair_unrowed_moves());
  const std::size_t count = results_.size();
  failed_items_.clear();
  TK_TRY(leave_out_type_changes());
  for (std::size_t i = 0; i < count; ++i) {
    // One pair copied out at a time: the list holds references only.
    const auto pair = results_.at(i);
    const auto& [first, second] = pair;
    const tree::CompareResult* tv = nullptr;
    const tree::CompareResult* fs = nullptr;
    for (const auto* side : {first ? &*first : nullptr, second ? &*second : nullptr}) {
      if (side) (side->is_local ? fs : tv) = side;
    }
    if (!tv && !fs) return std::unexpected(OperatorErrors::RunError{"tv_node and fs_node are not defined"});
    const std::string& key = (fs ? fs : tv)->key;
    if (below_failed_item(key)) {
      TK_LOG_DEBUG(kLogTarget, "skipping {}: an item above it failed", key);
      continue;
    }
    if (left_out(key)) {
      TK_LOG_DEBUG(kLogTarget, "skipping {}: left out of this pass", key);
      continue;
    }
    auto decided = decide(queue, tv, fs);
    if (!decided) TK_TRY(item_failed(key, std::move(decided).error()));
  }
  log_given_up();
  return {};
}

// Every transfer has ended: a placed file whose row is stored needs no other
// record, nor one whose node the service no longer lists. The rest stays
// for the next pass.
void Operator::forget_stored_placements() {
  placed::PlacedRecord(support_.placed_file).keep_only([this](const std::string& id) {
    if (!remote_tree_.has_id(id)) return false;
    auto row = node_state_->get_by_id(id);
    return !row || !row->has_value();
  });
}

// Failures that would meet every item alike end the run: the lists of
// errors cannot be written, or the pairs themselves are broken.
bool Operator::ends_run(const OperatorErrors& error) {
  return std::holds_alternative<OperatorErrors::SyncStateError>(error.variant()) ||
         std::holds_alternative<OperatorErrors::RunError>(error.variant());
}

// A failed step ends its item and everything below it, with a sync error
// naming the item; the walk goes on. The folders above it are kept on both
// sides: whatever lies below them was not looked at to the end.
std::expected<void, OperatorErrors> Operator::item_failed(const std::string& key, OperatorErrors error) {
  if (ends_run(error)) return std::unexpected(std::move(error));
  TK_LOG_ERROR(kLogTarget, "leaving {} for the next pass: {}", key, error.display());
  sentry::capture_error(error);
  failed_items_.insert(util::to_lower(key));
  for (auto slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
    const std::string above = key.substr(0, slash);
    removal_sets_.local_removals.erase(above);
    removal_sets_.remote_removals.erase(above);
  }
  auto full = get_full_path(key);
  auto record = op_error_into_sync_error(error, full ? *full : key, std::nullopt);
  if (const auto* io = std::get_if<OperatorErrors::IOError>(&error.variant())) {
    record.message = io->inner.display_at();
  } else if (!record.message) {
    record.message = error.display();
  }
  auto recorded = sync_state_.add_error(std::move(record));
  if (!recorded) return std::unexpected(OperatorErrors(std::move(recorded).error()));
  return {};
}

// Keys of a pair are equal once lower-cased, so the check is made on that form.
bool Operator::below_failed_item(std::string_view key) const {
  if (failed_items_.empty()) return false;
  const std::string lower = util::to_lower(key);
  for (auto slash = lower.find('/'); slash != std::string::npos; slash = lower.find('/', slash + 1)) {
    if (failed_items_.contains(lower.substr(0, slash))) return true;
  }
  return false;
}

// Only a failure that meets every item alike (the lists of errors cannot be
// written) gets here; each deletion's own failure was recorded for it.
std::expected<void, OperatorErrors> Operator::cleanup_set() {
  const RemovalSets sets = removal_sets_;
  auto done = run_cleanup(sets);
  if (done) return {};
  const auto& error = done.error();
  TK_LOG_ERROR(kLogTarget, "cleanup error: {:?}", error);
  sentry::capture_error(error);
  auto recorded = sync_state_.add_error(
      op_error_into_sync_error(error, std::nullopt, fmt::format("unknown cleanup error: {:?}", error)));
  if (!recorded) return std::unexpected(OperatorErrors(std::move(recorded).error()));
  return {};
}

// Deletions on the service first, then local ones. A path below one already
// removed in this run went with it (not only below the last one: "g/a.txt"
// sorts between "g/a" and "g/a/b"). A deletion that fails or waits keeps
// everything below it for the next pass, and the others go on: one refused
// node never holds back the rest of the user's deletions.
std::expected<void, OperatorErrors> Operator::run_cleanup(const RemovalSets& sets) {
  std::unordered_set<std::string> removed;
  std::unordered_set<std::string> failed;
  std::vector<std::string> service;
  for (auto& path : sorted(sets.remote_removals)) {
    if (holds_left_out(remote_tree_, path) || holds_left_out(local_tree_, path)) {
      TK_LOG_INFO(kLogTarget, "not removing {} from tarvik: it holds an item left out of this pass", path);
      continue;
    }
    service.push_back(std::move(path));
  }
  for (const auto& path : TK_TRY(service_removals_to_make(service))) {
    if (ancestor_removed(removed, path) || ancestor_removed(failed, path)) continue;
    // The look above may be many deletions old: look again right before this one.
    if (!TK_TRY(deletion_confirmed(path))) {
      failed.insert(path);
      continue;
    }
    auto gone = remove_tarvik_node(path);
    if (!gone) {
      failed.insert(path);
      TK_TRY(item_failed(path, std::move(gone).error()));
    } else if (*gone) {
      removed.insert(path);
    }
  }
  return remove_locally(sorted(sets.local_removals), removed);
}

// A local item that changed since the walk read it stays, with everything
// below it, and its rows: the next pass sees the change and keeps it.
std::expected<void, OperatorErrors> Operator::remove_locally(const std::vector<std::string>& paths,
                                                             std::unordered_set<std::string>& removed) {
  std::unordered_set<std::string> kept;
  for (const auto& path : paths) {
    if (ancestor_removed(removed, path) || ancestor_removed(kept, path)) continue;
    if (holds_left_out(local_tree_, path) || holds_left_out(remote_tree_, path)) {
      TK_LOG_INFO(kLogTarget, "not removing {}: it holds an item left out of this pass", path);
      kept.insert(path);
      continue;
    }
    auto done = [&]() -> std::expected<bool, OperatorErrors> {
      const std::string full = TK_TRY(get_full_path(path));
      if (TK_TRY(outside_space(path))) return false;
      auto unchanged = still_as_walked(path, full);
      if (!unchanged) return std::unexpected(OperatorErrors::RemoveLocal{std::move(unchanged).error(), path});
      if (!*unchanged) {
        TK_LOG_INFO(kLogTarget, "not removing {}: changed since it was read", path);
        return false;
      }
      TK_TRY(remove_local_node(path));
      return true;
    }();
    if (done && *done) {
      removed.insert(path);
      continue;
    }
    kept.insert(path);
    if (!done) TK_TRY(item_failed(path, std::move(done).error()));
  }
  return {};
}

// False when the service tree has no entry at `rpath` (nothing to delete).
std::expected<bool, OperatorErrors> Operator::remove_tarvik_node(const std::string& rpath) {
  auto entry = remote_tree_.find(rpath);
  if (!entry) return false;
  if (!entry->id) return std::unexpected(OperatorErrors(util::GeneralError("expect value, but get none")));
  auto deleted = client_->delete_node(*entry->id);
  if (!deleted) {
    if (!is_not_found(deleted.error())) return std::unexpected(OperatorErrors(std::move(deleted).error()));
    TK_LOG_DEBUG(kLogTarget, "already gone from tarvik {}", rpath);
  }
  TK_TRY(node_state_->remove(rpath));
  TK_LOG_DEBUG(kLogTarget, "removed from tarvik {}", rpath);
  return true;
}

// Local deletions go to the Trash only: when it refuses, the item and its
// rows stay, and the failure is recorded for the item's path.
std::expected<void, OperatorErrors> Operator::remove_local_node(const std::string& rpath) {
  const std::string full = TK_TRY(get_full_path(rpath));
  auto trashed = support_.trash.trash(full);
  if (!trashed) {
    return std::unexpected(OperatorErrors::RemoveLocal{
        util::IoError::custom(util::IoKind::Other, trashed.error().display()), rpath});
  }
  TK_TRY(node_state_->remove(rpath));
  TK_LOG_DEBUG(kLogTarget, "removed from locally {}", rpath);
  return {};
}

std::expected<bool, OperatorErrors> Operator::outside_space(std::string_view rpath) {
  const std::string full = TK_TRY(get_full_path(rpath));
  if (!beneath_) beneath_.emplace(TK_TRY(sync::real_path(space_dir_)));
  auto beneath = beneath_->lies_beneath(full);
  // A location that cannot be resolved is not known to be inside.
  if (beneath && *beneath) return false;
  auto message = beneath ? fmt::format("not done: {} lies outside the space folder through a symbolic link", full)
                         : fmt::format("not done: where {} lies cannot be read: {}", full, beneath.error().display());
  TK_LOG_WARN(kLogTarget, "{}", message);
  TK_TRY(record_error(OperatorErrors::RunError{message}, full, message));
  return true;
}

void Operator::check_set_aside() const {
  const bool missed = std::any_of(to_move_.begin(), to_move_.end(),
                                  [&](const auto& item) { return !moved_nodes_.contains(item.first); });
  if (missed) TK_LOG_ERROR(kLogTarget, "move nodes: nodes ignored to move were missed");
}

std::expected<void, OperatorErrors> Operator::record_error(const OperatorErrors& error,
                                                           std::optional<std::string> path,
                                                           std::optional<std::string> message) {
  auto recorded = sync_state_.add_error(op_error_into_sync_error(error, std::move(path), std::move(message)));
  if (!recorded) return std::unexpected(OperatorErrors(std::move(recorded).error()));
  return {};
}

}  // namespace tarvik::operator_
