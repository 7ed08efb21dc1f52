#include "comm/impl.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "client/impl.hpp"
#include "comm/errors.hpp"
#include "comm/from.hpp"
#include "common.hpp"
#include "conflict_resolver.hpp"
#include "dal/space.hpp"
#include "dal/tarvik.hpp"
#include "logging.hpp"
#include "space_lock.hpp"
#include "token.hpp"

namespace tarvik::comm {
namespace {

constexpr std::string_view kTarget = "tarvik_helper::comm::impl";
// The schema version of the application database: migrations trust it, so a
// client may not write it.
constexpr std::string_view kDbVersion = "db.version";

Status status(StatusCode code, std::string message) { return {code, std::move(message)}; }

std::string_view bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

// How often the wakers' thread looks whether it is to stop.
constexpr auto kWakersStopCheck = std::chrono::milliseconds(200);

// One thread follows the status watch for every status stream: a stream
// that waits leaves its wake-up here instead of holding a thread, so any
// number of open streams hold up no other call.
class StatusWakers {
 public:
  explicit StatusWakers(status::StatusReceiver rx)
      : rx_(std::move(rx)), thread_([this](std::stop_token stop) { run(stop); }) {}

  // Keeps `wake` for the next publication (or the end of the status
  // manager) and returns its ticket, unless `ready()` says, under the same
  // lock that a publication takes, that the stream need not wait.
  std::optional<std::uint64_t> add_unless(const std::function<bool()>& ready, std::function<void()> wake) {
    std::lock_guard lock(mu_);
    if (closed_ || ready()) return std::nullopt;
    const std::uint64_t ticket = next_ticket_++;
    waiting_.emplace(ticket, std::move(wake));
    return ticket;
  }

  // Drops the wake-up of a stream that has gone: with nothing published
  // for a long time, the wake-ups of cancelled streams would pile up.
  void remove(std::uint64_t ticket) {
    std::function<void()> dropped;  // destroyed after the lock is released
    std::lock_guard lock(mu_);
    auto it = waiting_.find(ticket);
    if (it == waiting_.end()) return;  // called already
    dropped = std::move(it->second);
    waiting_.erase(it);
  }

 private:
  void run(const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      auto changed = rx_.changed_until(std::chrono::steady_clock::now() + kWakersStopCheck);
      if (!changed && changed.error() == util::WatchError::Timeout) continue;
      bool closed = !changed;
      if (changed) rx_.borrow_and_update();
      wake_all(closed);
      if (closed) return;
    }
  }

  void wake_all(bool closed) {
    std::unordered_map<std::uint64_t, std::function<void()>> woken;
    {
      std::lock_guard lock(mu_);
      closed_ = closed_ || closed;
      woken.swap(waiting_);
    }
    for (auto& [ticket, wake] : woken) wake();
  }

  status::StatusReceiver rx_;  // used by the thread only
  std::mutex mu_;
  std::unordered_map<std::uint64_t, std::function<void()>> waiting_;  // guarded by mu_
  std::uint64_t next_ticket_ = 0;                                     // guarded by mu_
  bool closed_ = false;                                               // guarded by mu_
  std::jthread thread_;                         // last: stops and joins first
};

namespace {

// The status stream: the current value first, then the newest value after
// each publication, until the status manager stops or the call goes.
class StatusStream final : public MessageStream<api::ServiceStatus> {
 public:
  StatusStream(status::StatusReceiver rx, std::shared_ptr<StatusWakers> wakers)
      : rx_(std::move(rx)), wakers_(std::move(wakers)) {}
  ~StatusStream() override {
    if (waiting_) wakers_->remove(*waiting_);
  }

  std::optional<StreamItem<api::ServiceStatus>> next(std::stop_token stop) override {
    if (!started_) {
      started_ = true;
      return from::service_status(rx_.borrow_and_update());
    }
    // Called at once only by a server that does not use wake_when_ready().
    while (!stop.stop_requested()) {
      auto changed = rx_.changed_until(std::chrono::steady_clock::now() + kWakersStopCheck);
      if (changed) return from::service_status(rx_.borrow_and_update());
      if (changed.error() == util::WatchError::Closed) return std::nullopt;
    }
    return std::nullopt;
  }

  bool wake_when_ready(std::function<void()> wake) override {
    if (!started_) return false;
    waiting_ = wakers_->add_unless(
        [this] {
          auto changed = rx_.changed_until(std::chrono::steady_clock::now());
          return changed || changed.error() == util::WatchError::Closed;
        },
        std::move(wake));
    return waiting_.has_value();
  }

 private:
  status::StatusReceiver rx_;
  std::shared_ptr<StatusWakers> wakers_;
  bool started_ = false;
  std::optional<std::uint64_t> waiting_;  // the ticket of the last wake-up left with the wakers
};

std::expected<util::sqlite::Connection, Status> open_app_db(const std::string& path) {
  return from_sqlite(dal::TarvikDB::open(path));
}

}  // namespace

client::ApiResult<ClientFactory> make_client_factory(std::string base_url) {
  auto base = client::ApiClient::with_server(std::move(base_url));
  if (!base) return std::unexpected(std::move(base).error());
  auto shared = std::make_shared<const client::ApiClient>(std::move(base).value());
  return ClientFactory([shared](std::optional<types::Token> token)
                           -> client::ApiResult<std::shared_ptr<const client::ApiClientTrait>> {
    auto copy = shared->clone_with_token(std::move(token));
    if (!copy) return std::unexpected(std::move(copy).error());
    return std::make_shared<const client::ApiClient>(std::move(copy).value());
  });
}

// ---- Construction --------------------------------------------------------------------

ServiceCommImpl::ServiceCommImpl(Collaborators collaborators, std::string app_db_path)
    : c_(std::move(collaborators)),
      app_db_path_(std::move(app_db_path)),
      db_root_(c_.db.path()),
      status_wakers_(std::make_shared<StatusWakers>(c_.status_rx)) {}

ServiceCommImpl::~ServiceCommImpl() = default;

std::expected<std::unique_ptr<ServiceCommImpl>, util::GeneralError> ServiceCommImpl::create(
    Collaborators collaborators) {
  auto app_db = collaborators.db.tarvik_app();
  if (!app_db) return std::unexpected(util::GeneralError::from(app_db.error()));
  return std::unique_ptr<ServiceCommImpl>(new ServiceCommImpl(std::move(collaborators), std::move(app_db).value()));
}

std::expected<std::unique_ptr<ServiceCommImpl>, util::GeneralError> ServiceCommImpl::create_for_service(
    db::DB db, status::ServiceStatusUpdater status_tx, status::StatusReceiver status_rx,
    util::Sender<bool> sync_now_tx) {
  auto app_db = db.tarvik_app();
  if (!app_db) return std::unexpected(util::GeneralError::from(app_db.error()));
  auto factory = make_client_factory(common::HTTP_SERVER());
  if (!factory) return std::unexpected(util::GeneralError::from(factory.error()));
  Collaborators c{std::move(db),
                  std::move(status_tx),
                  std::move(status_rx),
                  std::move(sync_now_tx),
                  std::move(factory).value(),
                  &platform::SecretServiceKeychain::instance(),
                  token::get_account()};
  return std::unique_ptr<ServiceCommImpl>(new ServiceCommImpl(std::move(c), std::move(app_db).value()));
}

// ---- Settings ------------------------------------------------------------------------

Unary<api::Property> ServiceCommImpl::get_property(const api::GetPropertyRequest& request) {
  auto connection = TK_TRY(open_app_db(app_db_path_));
  TK_LOG_DEBUG(kTarget, "getting property {}", request.name());
  auto value = dal::TarvikDB::get_property(connection, request.name());
  if (!value) {
    if (value.error().is_no_rows()) {
      return std::unexpected(status(StatusCode::NOT_FOUND, fmt::format("property {} not found", request.name())));
    }
    return std::unexpected(status(StatusCode::INTERNAL,
                                  fmt::format("failed to get property {}: {:?}", request.name(), value.error())));
  }
  api::Property out;
  out.set_name(request.name());
  out.set_value(std::move(value).value());
  return out;
}

Unary<api::Property> ServiceCommImpl::set_property(const api::SetPropertyRequest& request) {
  if (request.name() == kDbVersion) {
    return std::unexpected(status(StatusCode::INVALID_ARGUMENT, fmt::format("property {} is read-only", kDbVersion)));
  }
  auto connection = TK_TRY(open_app_db(app_db_path_));
  TK_LOG_DEBUG(kTarget, "setting property {} with {}", request.name(), request.value());
  auto stored = dal::TarvikDB::set_property(connection, request.name(), request.value());
  if (!stored) {
    return std::unexpected(status(StatusCode::INTERNAL,
                                  fmt::format("failed to set property {}: {:?}", request.name(), stored.error())));
  }
  // The status must show what the sync loop obeys, however the flag was set.
  if (request.name() == dal::kSyncPaused) {
    if (auto failed = from_status_updater(c_.status_tx.set_paused(request.value() == "true"))) {
      return std::unexpected(std::move(*failed));
    }
  }
  api::Property out;
  out.set_name(request.name());
  out.set_value(request.value());
  return out;
}

Unary<api::Property> ServiceCommImpl::pause_automatic_sync(const api::PauseAutomaticSyncRequest& request) {
  auto connection = TK_TRY(open_app_db(app_db_path_));
  std::string value(bool_text(request.pause()));
  TK_LOG_DEBUG(kTarget, "setting automatic sync paused to {}", value);
  auto stored = dal::TarvikDB::set_property(connection, dal::kSyncPaused, value);
  if (!stored) {
    return std::unexpected(
        status(StatusCode::INTERNAL, fmt::format("failed to set  automatic sync paused: {:?}", stored.error())));
  }
  if (auto failed = from_status_updater(c_.status_tx.set_paused(request.pause()))) {
    return std::unexpected(std::move(*failed));
  }
  api::Property out;
  out.set_name(std::string(dal::kSyncPaused));
  out.set_value(std::move(value));
  return out;
}

Unary<api::AutoSyncLimitSetting> ServiceCommImpl::get_auto_sync_limit(const api::GetAutoSyncLimitSettingRequest&) {
  auto connection = TK_TRY(open_app_db(app_db_path_));
  TK_LOG_DEBUG(kTarget, "getting automatic sync limit settings");
  auto limit = dal::TarvikDB::get_limit_auto_sync(connection);
  if (!limit) {
    return std::unexpected(
        status(StatusCode::INTERNAL, fmt::format("failed to get auto sync limit settings: {}", limit.error())));
  }
  api::AutoSyncLimitSetting out;
  out.set_enabled(limit->first);
  out.set_range(std::move(limit->second));
  return out;
}

Unary<api::AutoSyncLimitSetting> ServiceCommImpl::set_auto_sync_limit(const api::AutoSyncLimitSetting& request) {
  // The range is stored as given, as SetProperty would store it: the sync
  // loop reads a range it cannot parse as no window at all.
  auto connection = TK_TRY(open_app_db(app_db_path_));
  TK_LOG_DEBUG(kTarget, "setting automatic sync limit settings to: {}, range: {}", bool_text(request.enabled()),
               request.range());
  auto stored = dal::TarvikDB::set_limit_auto_sync(connection, request.enabled(), request.range());
  if (!stored) {
    return std::unexpected(
        status(StatusCode::INTERNAL, fmt::format("failed to set auto sync limit settings: {}", stored.error())));
  }
  return request;
}

// ---- Lists, status and group choice --------------------------------------------------

Streaming<api::Space> ServiceCommImpl::list_spaces(const api::ListSpacesRequest&) {
  auto connection = TK_TRY(open_app_db(app_db_path_));
  auto spaces = dal::TarvikDB::list_spaces(connection);
  if (!spaces) {
    return std::unexpected(status(StatusCode::INTERNAL, fmt::format("failed to query spaces: {:?}", spaces.error())));
  }
  std::vector<api::Space> out;
  out.reserve(spaces->size());
  for (const auto& s : *spaces) out.push_back(from::space(s));
  return stream_of(std::move(out));
}

std::expected<std::string, Status> ServiceCommImpl::listed_space_db_path(const std::string& space_id) {
  auto connection = TK_TRY(open_app_db(app_db_path_));
  auto spaces = dal::TarvikDB::list_spaces(connection);
  if (!spaces) {
    return std::unexpected(status(StatusCode::INTERNAL, fmt::format("failed to query spaces: {:?}", spaces.error())));
  }
  bool listed = std::any_of(spaces->begin(), spaces->end(), [&](const types::Space& s) { return s.id == space_id; });
  auto path = dal::DBState::new_with_path(app_db_path_, db_root_).get_db_path(space_id);
  // Only a listed space has a database; opening any other path would create one.
  if (!listed || !path) {
    return std::unexpected(status(StatusCode::NOT_FOUND, fmt::format("space {} not found", util::quote(space_id))));
  }
  return std::move(path).value();
}

Streaming<api::Group> ServiceCommImpl::list_groups(const api::ListGroupsRequest& request) {
  std::string path = TK_TRY(listed_space_db_path(request.space_id()));
  // The pass prepares a space's database before it lists the space; one
  // that is missing all the same (removed by hand) has no groups to show.
  // Making or migrating it here could race with the pass doing the same.
  std::error_code ignored;
  if (!std::filesystem::exists(path, ignored)) return stream_of(std::vector<api::Group>{});
  auto connection = TK_TRY(from_sqlite(dal::SpaceDB::open_existing(path)));
  auto groups = dal::SpaceDB::list_groups(connection);
  if (!groups) {
    return std::unexpected(status(StatusCode::INTERNAL, fmt::format("failed to query groups for {}: {:?}",
                                                                    request.space_id(), groups.error())));
  }
  std::vector<api::Group> out;
  out.reserve(groups->size());
  for (const auto& g : *groups) out.push_back(from::group(g));
  return stream_of(std::move(out));
}

Streaming<api::SyncError> ServiceCommImpl::list_errors(const api::ListErrorsRequest&) {
  std::vector<api::SyncError> out;
  {
    auto guard = c_.sync_state->lock();
    if (!guard) {
      return std::unexpected(status(StatusCode::INTERNAL, fmt::format("getting state mutex: {:?}", guard.error())));
    }
    for (const auto& e : (*guard)->errors) out.push_back(from::sync_error(e));
  }
  return stream_of(std::move(out));
}

Streaming<api::Conflict> ServiceCommImpl::list_conflicts(const api::ListConflictsRequest&) {
  std::vector<api::Conflict> out;
  {
    auto guard = c_.sync_state->lock();
    if (!guard) {
      return std::unexpected(status(StatusCode::INTERNAL, fmt::format("getting state mutex: {:?}", guard.error())));
    }
    for (const auto& c : (*guard)->conflicts) out.push_back(from::conflict(c));
  }
  return stream_of(std::move(out));
}

Streaming<api::ServiceStatus> ServiceCommImpl::get_service_status(const api::GetServiceStatusRequest&) {
  return StreamPtr<api::ServiceStatus>(std::make_unique<StatusStream>(c_.status_rx, status_wakers_));
}

Unary<api::Group> ServiceCommImpl::set_group_sync_state(const api::SetGroupSyncStateRequest& request) {
  std::string path = TK_TRY(listed_space_db_path(request.space_id()));
  // Only the pass makes a space's database (as ListGroups, above): one made
  // here would be empty, and its groups would fail to list until the pass.
  auto connection = TK_TRY(from_sqlite(dal::SpaceDB::open_existing(path)));
  auto row = dal::SpaceDB::set_group_sync_state(connection, request.group_id(), request.sync());
  if (!row) {
    return std::unexpected(
        status(StatusCode::INTERNAL, fmt::format("failed to set group sync status: {:?}", row.error())));
  }
  // Without the flag the next pass could stop at its change gate.
  auto flagged = c_.change_flags->set_groups_changed();
  if (!flagged) {
    return std::unexpected(
        status(StatusCode::INTERNAL, fmt::format("failed to update change state: {:?}", flagged.error())));
  }
  row->id = request.group_id();
  return from::group(*row);
}

Unary<api::SyncNowResponse> ServiceCommImpl::sync_now(const api::SyncNowRequest&) {
  auto sent = c_.sync_now_tx.send(true);
  if (!sent) {
    const util::SendError& failure = sent.error();
    return std::unexpected(
        status(StatusCode::INTERNAL, fmt::format("failed to send sync now signal: {}", failure)));
  }
  return api::SyncNowResponse();
}

// ---- Login ---------------------------------------------------------------------------

std::optional<Status> ServiceCommImpl::send_sync_now() {
  auto sent = c_.sync_now_tx.send(true);
  if (sent) return std::nullopt;
  const util::SendError& failure = sent.error();
  return status(StatusCode::INTERNAL, fmt::format("failed to initiate sync: {:?}", failure));
}

Unary<api::LoginResponse> ServiceCommImpl::login(const api::LoginRequest& request) {
  auto client = c_.client_factory(std::nullopt);
  if (!client) return std::unexpected(from::api_error(client.error()));
  auto password = util::Secret::from_text(request.password());
  auto token = (*client)->login(request.username(), password);
  if (!token) return std::unexpected(from::api_error(token.error()));

  // Reporting a login whose token was not kept would leave the user logged
  // in for this moment only: every pass reads the stored token.
  auto stored = token::Token::set(*c_.keychain, c_.account, token::Token::from_token(*token));
  if (!stored) {
    return std::unexpected(status(StatusCode::INTERNAL, fmt::format("failed to store token: {:?}", stored.error())));
  }
  if (auto failed = from_status_updater(c_.status_tx.set_logged_in(true))) return std::unexpected(std::move(*failed));
  if (auto failed = from_status_updater(c_.status_tx.set_mfa_required(token->mfaRequired))) {
    return std::unexpected(std::move(*failed));
  }
  if (!token->mfaRequired) {
    if (auto failed = send_sync_now()) return std::unexpected(std::move(*failed));
  }
  api::LoginResponse out;
  out.set_mfa_required(token->mfaRequired);
  return out;
}

Unary<api::SendMfaCodeResponse> ServiceCommImpl::send_mfa_code(const api::SendMfaCodeRequest& request) {
  auto read = token::Token::get(*c_.keychain, c_.account);
  if (!read) {
    return std::unexpected(status(StatusCode::INTERNAL, fmt::format("unable to load token: {:?}", read.error())));
  }
  if (!read->has_value()) {
    if (auto failed = from_status_updater(c_.status_tx.set_logged_in(false))) {
      return std::unexpected(std::move(*failed));
    }
    return std::unexpected(status(StatusCode::UNAUTHENTICATED, "token missing"));
  }
  token::Token stored = std::move(**read);
  if (!stored.mfaRequired || stored.mfaProvided) return api::SendMfaCodeResponse();

  auto token = stored.to_token();
  if (!token) {
    return std::unexpected(status(StatusCode::INTERNAL, fmt::format("unable to load token: {:?}", token.error())));
  }
  auto client = c_.client_factory(std::move(token).value());
  if (!client) return std::unexpected(from::api_error(client.error()));
  auto submitted = (*client)->submit_mfa_code(util::Secret::from_text(request.mfa_code()));
  if (!submitted) {
    const auto* refused = std::get_if<client::ApiErrors::SubmitMFACodeError>(&submitted.error().variant());
    // A 401 for anything but a wrong code means the token itself is no longer
    // accepted: it goes, and the status shows the user logged out at once.
    if (refused && refused->status_code == 401 && refused->message != "invalid-code") {
      auto removed = token::Token::remove(*c_.keychain, c_.account);
      if (!removed) {
        return std::unexpected(
            status(StatusCode::INTERNAL, fmt::format("failed to cleanup token: {}", removed.error())));
      }
      if (auto failed = from_status_updater(c_.status_tx.set_logged_in(false))) {
        return std::unexpected(std::move(*failed));
      }
    }
    return std::unexpected(from::api_error(submitted.error()));
  }

  stored.mfaProvided = true;
  auto updated = token::Token::set(*c_.keychain, c_.account, stored);
  if (!updated) {
    return std::unexpected(status(StatusCode::INTERNAL, fmt::format("failed to update token: {:?}", updated.error())));
  }
  if (auto failed = from_status_updater(c_.status_tx.set_mfa_required(false))) {
    return std::unexpected(std::move(*failed));
  }
  if (auto failed = send_sync_now()) return std::unexpected(std::move(*failed));
  return api::SendMfaCodeResponse();
}

// ---- Conflict resolution -------------------------------------------------------------

std::expected<std::optional<types::SyncConflict>, Status> ServiceCommImpl::find_conflict(const std::string& rpath) {
  auto guard = c_.sync_state->lock();
  if (!guard) {
    return std::unexpected(status(StatusCode::INTERNAL, fmt::format("getting state mutex: {:?}", guard.error())));
  }
  const auto& conflicts = (*guard)->conflicts;
  auto it = std::find_if(conflicts.begin(), conflicts.end(),
                         [&](const types::SyncConflict& c) { return c.rpath == rpath; });
  if (it == conflicts.end()) return std::nullopt;
  return *it;
}

Unary<api::ResolveConflictResponse> ServiceCommImpl::resolve_conflict(const api::ResolveConflictRequest& request) {
  const int approach = request.approach();
  if (approach == api::REPLACE && !request.has_to_replace()) {
    return std::unexpected(status(StatusCode::INVALID_ARGUMENT, "to_replace must be defined if approach is replace"));
  }
  auto not_found = [&] {
    return std::unexpected(status(StatusCode::NOT_FOUND, fmt::format("conflict {} does not exist", request.rpath())));
  };
  auto listed = TK_TRY(find_conflict(request.rpath()));
  if (!listed) return not_found();
  const int side = request.to_replace();
  if (approach == api::REPLACE && side != api::LOCAL && side != api::REMOTE) {
    return std::unexpected(status(StatusCode::INTERNAL, "to_replace is not a valid enum"));
  }
  if (approach != api::KEEP_BOTH && approach != api::REPLACE) {
    return std::unexpected(status(StatusCode::INTERNAL, "approach is not a valid enum"));
  }

  // A pass works on the space under the same lock; the conflict is read again
  // under it, since a pass may have settled or changed it in between.
  std::lock_guard space(space_lock(listed->space_id));
  auto current = TK_TRY(find_conflict(request.rpath()));
  if (!current || current->space_id != listed->space_id) return not_found();
  std::unique_ptr<db::DBTrait> db = c_.request_db ? c_.request_db() : std::make_unique<db::DB>(c_.db);
  auto resolved = approach == api::KEEP_BOTH ? conflict_resolver::keep_both(*current, *db)
                  : side == api::LOCAL       ? conflict_resolver::replace(*current, current->local_detail, *db)
                                             : conflict_resolver::replace(*current, current->remote_detail, *db);
  if (!resolved) {
    return std::unexpected(
        status(StatusCode::INTERNAL, fmt::format("failed to resolve conflict: {:?}", resolved.error())));
  }
  auto removed = state::remove_conflict(current->rpath, c_.status_tx, *c_.sync_state);
  if (!removed) {
    return std::unexpected(
        status(StatusCode::INTERNAL, fmt::format("failed to remove conflict from state: {:?}", removed.error())));
  }
  return api::ResolveConflictResponse();
}

}  // namespace tarvik::comm
