// ServiceCommImpl: the handlers of the control service, one object per
// process, shared by every connection and every request.
//
// The control interface steers synchronisation only through shared data:
//   - the configuration properties of the application database ("sync.paused",
//     "sync.limit.enabled", "sync.limit.range"), which the sync loop reads at
//     each iteration;
//   - the `sync` flag of a space database's groups, with the change flag
//     `groups_changed`;
//   - the stored access token (Login, SendMFACode);
//   - the sync-now channel (SyncNow; Login and SendMFACode once logged in);
//   - for ResolveConflict, the local files, the stored node state and the
//     conflict list.
// Status changes go to the status manager; GetServiceStatus streams what it
// publishes.
//
// Every request opens its own database connections and closes them before
// it answers; nothing is kept between requests. Failures are answered with a
// gRPC status whose texts are part of the contract with the desktop
// application. No status text and no log line ever holds a password, a
// second-factor code or a token secret.
//
// Thread-safety: every operation may run on any thread at the same time as
// any other. The object changes nothing of its own after construction; the
// collaborators it holds are thread-safe (channels, keychain, lists behind
// their locks). Operations block (SQLite's 5-second busy wait, the keychain,
// HTTPS, a full channel): the server runs them on threads of its own.
// ResolveConflict holds space_lock(space id) while it changes a space, so it
// never interleaves with a sync pass's work on that space.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "change_state.hpp"
#include "client/mod.hpp"
#include "comm/service.hpp"
#include "db.hpp"
#include "platform/keychain.hpp"
#include "state.hpp"
#include "status/mod.hpp"
#include "util/channel.hpp"
#include "util/general_error.hpp"

namespace tarvik::comm {

// Makes the service client of one login request: without a token for Login,
// carrying the stored token for SendMFACode. Copies share one connection pool.
using ClientFactory =
    std::function<client::ApiResult<std::shared_ptr<const client::ApiClientTrait>>(std::optional<types::Token>)>;

// A factory of real clients for `base_url`; fails when the HTTP client cannot
// be built.
[[nodiscard]] client::ApiResult<ClientFactory> make_client_factory(std::string base_url);

// What the handler object works with.
struct Collaborators {
  db::DB db;  // the database-file manager start-up prepared (copied)
  status::ServiceStatusUpdater status_tx;
  status::StatusReceiver status_rx;
  util::Sender<bool> sync_now_tx;
  ClientFactory client_factory;
  platform::KeychainTrait* keychain;  // outlives the handler object
  std::string account;                // the keychain account of the token
  // The database-file manager of one conflict resolution; when empty, a
  // copy of `db`.
  std::function<std::unique_ptr<db::DBTrait>()> request_db = {};
  state::SyncCell* sync_state = &state::STATE();
  change_state::ChangeStateCell* change_flags = &change_state::CHANGE_STATE();
};

class StatusWakers;

class ServiceCommImpl final : public ServiceComm {
 public:
  ~ServiceCommImpl() override;
  // Takes the collaborators and asks the database-file manager for the
  // application database's path. Fails with that database error's text.
  [[nodiscard]] static std::expected<std::unique_ptr<ServiceCommImpl>, util::GeneralError> create(
      Collaborators collaborators);

  // The handler object of the running service: the Secret Service keychain,
  // the account of the effective user and clients for HTTP_SERVER(). Fails
  // with the text of the database or client error.
  [[nodiscard]] static std::expected<std::unique_ptr<ServiceCommImpl>, util::GeneralError> create_for_service(
      db::DB db, status::ServiceStatusUpdater status_tx, status::StatusReceiver status_rx,
      util::Sender<bool> sync_now_tx);

  // Settings (application database).
  Unary<api::Property> get_property(const api::GetPropertyRequest& request) override;
  // Refuses "db.version" (the schema version migrations trust) with
  // INVALID_ARGUMENT; setting "sync.paused" also publishes Paused.
  Unary<api::Property> set_property(const api::SetPropertyRequest& request) override;
  Unary<api::Property> pause_automatic_sync(const api::PauseAutomaticSyncRequest& request) override;
  Unary<api::AutoSyncLimitSetting> get_auto_sync_limit(const api::GetAutoSyncLimitSettingRequest& request) override;
  // Stores the range unchanged and echoes the request (the sync loop treats
  // a range it cannot read as no window).
  Unary<api::AutoSyncLimitSetting> set_auto_sync_limit(const api::AutoSyncLimitSetting& request) override;

  // Lists, status and group choice.
  Streaming<api::Space> list_spaces(const api::ListSpacesRequest& request) override;
  Streaming<api::Group> list_groups(const api::ListGroupsRequest& request) override;
  Streaming<api::SyncError> list_errors(const api::ListErrorsRequest& request) override;
  Streaming<api::Conflict> list_conflicts(const api::ListConflictsRequest& request) override;
  // The stream holds no thread while it waits for the next publication.
  Streaming<api::ServiceStatus> get_service_status(const api::GetServiceStatusRequest& request) override;
  Unary<api::Group> set_group_sync_state(const api::SetGroupSyncStateRequest& request) override;
  Unary<api::SyncNowResponse> sync_now(const api::SyncNowRequest& request) override;

  // Login. A token that cannot be stored fails the login with INTERNAL
  // "failed to store token: ..." before anything is published or sent.
  Unary<api::LoginResponse> login(const api::LoginRequest& request) override;
  // On a 401 that is not "invalid-code" the stored token is deleted and
  // LoggedIn(false) published.
  Unary<api::SendMfaCodeResponse> send_mfa_code(const api::SendMfaCodeRequest& request) override;

  Unary<api::ResolveConflictResponse> resolve_conflict(const api::ResolveConflictRequest& request) override;

  const std::string& app_db_path() const { return app_db_path_; }
  const std::string& db_root() const { return db_root_; }

 private:
  ServiceCommImpl(Collaborators collaborators, std::string app_db_path);

  // The path of a listed space's database. NOT_FOUND for an id that the
  // application database does not list or that cannot name a file.
  [[nodiscard]] std::expected<std::string, Status> listed_space_db_path(const std::string& space_id);
  [[nodiscard]] std::optional<Status> send_sync_now();
  [[nodiscard]] std::expected<std::optional<types::SyncConflict>, Status> find_conflict(const std::string& rpath);

  Collaborators c_;
  std::string app_db_path_;
  std::string db_root_;
  // Wakes every waiting status stream on a publication (one thread for all).
  std::shared_ptr<StatusWakers> status_wakers_;
};

}  // namespace tarvik::comm
