/*
 * Turns failed transfers into sync errors and keeps the error and conflict lists in step with the
 * counts in the service status. The Sync methods apply the list rules and report whether an entry
 * was appended; the SyncState methods and the free functions take the cell's lock, call them and
 * send the matching status change. Conflicts follow a mark-and-drop cycle: adding one marks its
 * path as seen, and a clean-up drops those left unmarked, so it belongs after the reports of a
 * pass, not before.
 */
#include "state.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "logging.hpp"

namespace tarvik::state {

namespace {

constexpr std::string_view kLogTarget = "tarvik_helper::state";
constexpr std::string_view kGeneric = "SYNC_GENERIC";

// Merges the call operators of several lambdas into one overload set for std::visit. On an equally
// good match a lambda with a concrete parameter type beats a generic one, which lets a catch-all
// sit beside the specific cases.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};

std::string code_or_generic(const std::optional<std::string>& code) {
  return code ? *code : std::string(kGeneric);
}

// Zero counts as no status. Other values are padded to three digits: 404 gives "404" and 7 gives
// "007".
std::string status_or_generic(const std::optional<std::uint16_t>& status) {
  if (!status || *status == 0) return std::string(kGeneric);
  return fmt::format("{:03}", *status);
}

// Leaves rpath empty in every case, because only the queue's wrapper knows the path;
// from_queue_error fills it in. The generic last case takes every alternative not listed, so a new
// kind of client error compiles without a change here and shows as SYNC_GENERIC.
SyncingError from_client_error(const client::ApiErrors& error) {
  using A = client::ApiErrors;
  return std::visit(
      Overloaded{
          [](const A::InitiateUploadError& e) {
            // The size limit travels in details, the only case here that fills that field.
            return SyncingError{code_or_generic(e.status_code), std::nullopt, std::nullopt, e.max_size};
          },
          [](const A::DownloadNodeError& e) {
            return SyncingError{code_or_generic(e.status_code), std::nullopt, e.message, std::nullopt};
          },
          [](const A::UploadDataError& e) {
            return SyncingError{code_or_generic(e.status_code), std::nullopt, std::nullopt, std::nullopt};
          },
          [](const A::NewFileError& e) {
            return SyncingError{status_or_generic(e.status_code), std::nullopt, e.message, std::nullopt};
          },
          [](const A::NewFileVersionError& e) {
            return SyncingError{status_or_generic(e.status_code), std::nullopt, e.message, std::nullopt};
          },
          [](const A::IOError& e) {
            auto code = e.inner.kind() == util::IoKind::PermissionDenied
                            ? std::string("Permission denied")
                            : std::string(util::io_kind_description(e.inner.kind()));
            return SyncingError{std::move(code), std::nullopt, std::nullopt, std::nullopt};
          },
          [](const auto&) { return SyncingError{std::string(kGeneric), std::nullopt, std::nullopt, std::nullopt}; },
      },
      error.variant());
}

}  // namespace

SyncingError SyncingError::from_queue_error(const errors::QueueErrorWrapped& failed) {
  // Queue errors that are not client errors keep this generic value.
  SyncingError e{std::string(kGeneric), std::nullopt, std::nullopt, std::nullopt};
  if (const auto* client = std::get_if<errors::QueueErrors::ClientError>(&failed.inner.variant())) {
    e = from_client_error(client->inner);
  }
  // Set after the conversion, which replaces the whole of e and would otherwise wipe the path.
  e.rpath = failed.rpath;
  return e;
}

// ---- Sync ------------------------------------------------------------------------

std::expected<bool, errors::SyncStateErrors> Sync::add_error(SyncingError e, change_state::ChangeStateCell& flags) {
  // The path is looked up before the limit: a full list still takes a new
  // code for a path it holds.
  auto it = std::find_if(errors.begin(), errors.end(), [&](const SyncingError& x) { return x.rpath == e.rpath; });
  bool appended = false;
  if (it != errors.end()) {
    // Message and details stay those of the first report: a path listed with "404" and a message,
    // then reported with "500", shows "500" beside the old message.
    it->code = std::move(e.code);
  } else if (errors.size() < kMaxErrors) {
    // With 100 entries listed, an error for a new path is dropped: nothing is appended and the
    // result is false, yet the flag below is still raised.
    errors.push_back(std::move(e));
    appended = true;
  }
  TK_TRY(flags.error_detected());
  return appended;
}

std::expected<bool, errors::SyncStateErrors> Sync::add_conflict(types::SyncConflict c,
                                                                change_state::ChangeStateCell& flags) {
  // Marked even when the conflict is already listed, since the repeat is what keeps the old entry
  // through the next clean-up. It must come before the move below, which gives up c.rpath.
  seen_conflicts.insert(c.rpath);
  bool listed = std::any_of(conflicts.begin(), conflicts.end(),
                            [&](const types::SyncConflict& x) { return x.rpath == c.rpath; });
  if (!listed) conflicts.push_back(std::move(c));
  TK_TRY(flags.conflicts_detected());
  return !listed;
}

void Sync::remove_conflict(std::string_view rpath) {
  auto it = std::find_if(conflicts.begin(), conflicts.end(),
                         [&](const types::SyncConflict& x) { return x.rpath == rpath; });
  if (it != conflicts.end()) conflicts.erase(it);
}

void Sync::cleanup_conflicts() {
  // Stale paths are copied out first, because erasing from conflicts inside the loop over it would
  // invalidate the loop's iterators. With a, b and c listed and only b seen, c and then a are
  // removed and b stays.
  std::vector<std::string> stale;
  for (const auto& c : conflicts) {
    if (!seen_conflicts.contains(c.rpath)) stale.push_back(c.rpath);
  }
  for (auto it = stale.rbegin(); it != stale.rend(); ++it) {
    TK_LOG_DEBUG(kLogTarget, "cleanup up stale conflict for node: {}", *it);
    remove_conflict(*it);
  }
  // Each clean-up starts a new round: b from that example goes at the next one unless it is
  // reported again in between.
  seen_conflicts.clear();
}

// ---- Process-wide lists --------------------------------------------------------------

SyncCell& STATE() {
  // Built on the first call; C++ guarantees that concurrent first calls construct it just once.
  static SyncCell cell(change_state::CHANGE_STATE());
  return cell;
}

std::expected<SyncCell::Guard, errors::SyncStateErrors> get_state_mutex() { return STATE().lock(); }

// ---- SyncState -------------------------------------------------------------------------

// Every change of the lists is announced while their lock is still held: a
// reset or clean-up on another thread cannot slip in between, so the counts
// the status shows always follow the lists. The status manager never takes
// this lock, so waiting for room in its channel here cannot deadlock.

std::expected<void, errors::SyncStateErrors> SyncState::add_conflict(types::SyncConflict c) {
  auto guard = TK_TRY(cell_->lock());
  bool added = TK_TRY(guard->add_conflict(std::move(c), guard.flags()));
  // A repeat leaves the list length as it was, so sending a count for it would push the status
  // above the list.
  if (added) TK_TRY(updater_.add_conflicts(1));
  return {};
}

std::expected<void, errors::SyncStateErrors> SyncState::cleanup_conflicts() {
  auto guard = TK_TRY(cell_->lock());
  guard->cleanup_conflicts();
  // Sends the resulting total instead of a difference, so the status is right however many entries
  // were dropped, none included.
  TK_TRY(updater_.set_conflicts(static_cast<std::uint32_t>(guard->conflicts.size())));
  return {};
}

std::expected<void, errors::SyncStateErrors> SyncState::add_error(SyncingError e) {
  auto guard = TK_TRY(cell_->lock());
  bool appended = TK_TRY(guard->add_error(std::move(e), guard.flags()));
  if (appended) TK_TRY(updater_.increment_errors(std::nullopt));
  return {};
}

std::expected<void, errors::SyncStateErrors> SyncState::reset_errors() {
  auto guard = TK_TRY(cell_->lock());
  guard->errors.clear();
  TK_TRY(updater_.reset_error_count());
  return {};
}

std::expected<bool, errors::SyncStateErrors> SyncState::error_code_exists(std::string text) {
  auto guard = TK_TRY(cell_->lock());
  return std::any_of(guard->errors.begin(), guard->errors.end(), [&](const SyncingError& e) {
    // A plain substring test: a listed "404" matches "status 404" but also "id 14041".
    return !e.code.empty() && text.find(e.code) != std::string::npos;
  });
}

std::expected<void, errors::SyncStateErrors> add_error(SyncingError e, status::ServiceStatusUpdater& updater) {
  // The temporary handle works on the process-wide lists and takes its own copy of the updater.
  return SyncState(updater).add_error(std::move(e));
}

std::expected<void, errors::SyncStateErrors> remove_conflict(std::string_view rpath,
                                                             status::ServiceStatusUpdater& updater, SyncCell& cell) {
  auto guard = TK_TRY(cell.lock());
  // The path stays in seen_conflicts, which does no harm: a clean-up looks only at conflicts still
  // listed.
  guard->remove_conflict(rpath);
  TK_TRY(updater.set_conflicts(static_cast<std::uint32_t>(guard->conflicts.size())));
  return {};
}

}  // namespace tarvik::state
