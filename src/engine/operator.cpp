// The executor's frame: start, walk loop, end phase, close, and the sync
// errors it records.
#include "engine/operator.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "common.hpp"
#include "engine/beneath.hpp"
#include "engine/placed.hpp"
#include "logging.hpp"
#include "sentry.hpp"
#include "test_settings.hpp"
#include "tree_keys.hpp"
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
      support_(std::move(support)),
      own_writes_(std::make_shared<end_phase::OwnWrites>(space_dir_)) {}

std::expected<std::string, OperatorErrors> Operator::get_full_path(std::string_view rpath) const {
  return TK_TRY(common::join_checked(space_dir_, rpath));
}

std::expected<void, OperatorErrors> Operator::run(status::ServiceStatusUpdater status_updater) {
  TK_LOG_INFO(kLogTarget, "resolving {} {} results", space_dir_, results_.size());
  // The queue's downloads note the times of the folders they are placed in.
  auto created = queue::QueueManager::create(std::make_shared<end_phase::OwnWritesClient>(client_, own_writes_),
                                             std::move(status_updater), support_.staging_parent,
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
  if (walked) test_settings::pause_at(test_settings::Pause::BeforeEndPhase, space_dir_);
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

std::expected<void, OperatorErrors> Operator::decide_claims() {
  claims_ = TK_TRY(claims::Claims::decide(results_, local_tree_, remote_tree_, *node_state_));
  return {};
}

std::expected<void, OperatorErrors> Operator::walk(queue::QueueManager& queue) {
  failed_items_.clear();
  TK_TRY(decide_claims());
  TK_TRY(pair_unrowed_moves());
  const std::size_t count = results_.size();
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
  const bool reported = std::exchange(failure_reported_, false);
  if (ends_run(error)) return std::unexpected(std::move(error));
  if (!reported) {
    TK_LOG_ERROR(kLogTarget, "leaving {} for the next pass: {}", key, error.display());
    sentry::capture_error(error);
  }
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
  return tree_keys::below_one_of_nocase(key, failed_items_);
}

// Only a failure that meets every item alike (the lists of errors cannot be
// written) gets here; each deletion's own failure was recorded for it.
std::expected<void, OperatorErrors> Operator::cleanup_set() {
  end_phase::EndPhase phase(end_phase::Parts{
      .space_dir = space_dir_,
      .remote_tree = remote_tree_,
      .local_tree = local_tree_,
      .node_state = node_state_,
      .client = client_,
      .trash = support_.trash,
      .space_db = support_.space_db,
      .changes = support_.changes,
      .walk_mark = support_.walk_mark,
      .own = *own_writes_,
      .item_failed = [this](const std::string& key, OperatorErrors error) { return item_failed(key, std::move(error)); },
      .outside_space = [this](std::string_view key) { return outside_space(key); },
  });
  auto done = phase.run(removal_sets_);
  if (done) return {};
  const auto& error = done.error();
  TK_LOG_ERROR(kLogTarget, "cleanup error: {:?}", error);
  sentry::capture_error(error);
  auto recorded = sync_state_.add_error(
      op_error_into_sync_error(error, std::nullopt, fmt::format("unknown cleanup error: {:?}", error)));
  if (!recorded) return std::unexpected(OperatorErrors(std::move(recorded).error()));
  return {};
}

void Operator::note_moved(std::string_view from, std::string_view to) {
  note_written(from);
  note_written(to);
  own_writes_->note_moved_away(from);
  own_writes_->note_folder_time(tree_keys::parent_of(from));
  own_writes_->note_folder_time(tree_keys::parent_of(to));
  // A folder moved to another parent has its ".." entry rewritten.
  own_writes_->note_folder_time(to);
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
