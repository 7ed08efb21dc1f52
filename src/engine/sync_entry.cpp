/*
 * Runs one sync pass and turns its result into an outcome, an entry in the sync-error list and,
 * for a refused token, a logout. The mapping unwraps nested error variants: matched_record picks a
 * helper by the outer error, the helper looks at the client or executor error inside, and an empty
 * optional travels back up to mean that no case fits. Two pieces of state tie the steps together:
 * the sync cell, whose lists both the pass and the reporting write to, and the TokenRead the pass
 * fills in, whose id later decides whether the stored token may be deleted.
 */
#include "engine/sync_entry.hpp"

#include <fmt/format.h>

#include "logging.hpp"
#include "sentry.hpp"
#include "token.hpp"

namespace tarvik::sync {

namespace {

constexpr std::string_view kLogTarget = "tarvik_helper::sync";
constexpr std::string_view kGeneric = "SYNC_GENERIC";
constexpr std::string_view kEndSpacePeriod = "error_filename_with_end_space_period";
constexpr std::string_view kUnwatchedCode = "error_watching_folder";

using client::ApiErrors;
using errors::SyncErrors;
using state::SyncingError;

SyncingError record_of(std::string code, std::optional<std::string> rpath = std::nullopt,
                       std::optional<std::string> message = std::nullopt) {
  return SyncingError{std::move(code), std::move(rpath), std::move(message), std::nullopt};
}

// A status of 0 counts as missing, just like an empty one. The padding keeps three digits: 401
// gives "401" and 7 would give "007".
std::string status_code_text(const std::optional<std::uint16_t>& status) {
  if (!status || *status == 0) return std::string(kGeneric);
  return fmt::format("{:03}", *status);
}

// Shared last resort of from_pass_client and from_mirror. An empty result means the error was no
// transport failure either, and it ends up as an unmatched record. A failed connection carries its
// own code and no message, so the duplicate check in catch_unexpected, which looks at generic
// codes, does not apply to it.
std::optional<SyncingError> from_transport(const ApiErrors& error) {
  const auto* transport = std::get_if<ApiErrors::TransportError>(&error.variant());
  if (transport == nullptr) return std::nullopt;
  if (transport->inner.is_connect()) return record_of("ENETUNREACH");
  return record_of(std::string(kGeneric), std::nullopt, transport->inner.display());
}

// The pass's own service calls: node trees, re-key, transport.
std::optional<SyncingError> from_pass_client(const ApiErrors& error) {
  if (const auto* trees = std::get_if<ApiErrors::BulkGetNodeTreesError>(&error.variant())) {
    // A listing error without a code compares unequal here and goes on to the general return
    // below, where it gets the generic code.
    if (trees->status_code == kEndSpacePeriod) {
      // The path is passed on as the error holds it. For a failed space, record_failed_space in
      // the pass joins it to the space folder, so it must not be made absolute here.
      return record_of(std::string(kEndSpacePeriod), trees->rpath,
                       std::string("Please fix the invalid file/folder name in Tarvik"));
    }
    return record_of(trees->status_code.value_or(std::string(kGeneric)), std::nullopt, trees->message);
  }
  if (const auto* rekey = std::get_if<ApiErrors::RekeyError>(&error.variant())) {
    return record_of(status_code_text(rekey->status_code));
  }
  return from_transport(error);
}

// Errors of the mirror that did not come from the client give an empty result at once. Client
// errors other than a refused list of groups or spaces still get the transport check.
std::optional<SyncingError> from_mirror(const errors::SyncSpacesGroupsErrors& error) {
  const auto* client = std::get_if<errors::SyncSpacesGroupsErrors::ClientError>(&error.variant());
  if (client == nullptr) return std::nullopt;
  if (const auto* groups = std::get_if<ApiErrors::GroupsError>(&client->inner.variant())) {
    return record_of(status_code_text(groups->status_code));
  }
  if (const auto* spaces = std::get_if<ApiErrors::SpacesError>(&client->inner.variant())) {
    return record_of(status_code_text(spaces->status_code));
  }
  return from_transport(client->inner);
}

// Unlike the pass's own calls and the mirror, the executor's client errors are not checked for
// transport failures. A lost connection during a space's operations is therefore unmatched and
// listed as "SYNC_GENERIC", not as "ENETUNREACH".
std::optional<SyncingError> from_operator(const errors::OperatorErrors& error) {
  using O = errors::OperatorErrors;
  const auto generic = [](const std::string& message) {
    return std::optional(record_of(std::string(kGeneric), std::nullopt, message));
  };
  // The explicit return type is needed: the branches return different types, and std::visit
  // requires the same result type for each alternative.
  return std::visit(
      [&](const auto& v) -> std::optional<SyncingError> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, O::ClientError>) {
          const auto* deletion = std::get_if<ApiErrors::DeleteNodeError>(&v.inner.variant());
          if (deletion == nullptr) return std::nullopt;
          return record_of(status_code_text(deletion->status_code));
        } else if constexpr (std::is_same_v<V, O::UnexpectedNone> || std::is_same_v<V, O::CreateTarvikDirError> ||
                             std::is_same_v<V, O::CreateLocalDirError> || std::is_same_v<V, O::RunError>) {
          return generic(v.message);
        } else {
          return std::nullopt;
        }
      },
      error.variant());
}

// A transport failure of the probe gives an empty result too, so it is reported as unmatched.
std::optional<SyncingError> from_change_probe(const errors::ChangeStateErrors& error) {
  const auto* client = std::get_if<errors::ChangeStateErrors::ClientError>(&error.variant());
  if (client == nullptr) return std::nullopt;
  const auto* probe = std::get_if<ApiErrors::BulkGetSpaceGroupsLastUpdateError>(&client->inner.variant());
  if (probe == nullptr) return std::nullopt;
  return record_of(status_code_text(probe->status_code), std::nullopt, probe->message);
}

std::optional<SyncingError> matched_record(const SyncErrors& error) {
  return std::visit(
      [](const auto& v) -> std::optional<SyncingError> {
        using V = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<V, SyncErrors::ClientError>) {
          return from_pass_client(v.inner);
        } else if constexpr (std::is_same_v<V, SyncErrors::SyncSpacesGroupsError>) {
          return from_mirror(v.inner);
        } else if constexpr (std::is_same_v<V, SyncErrors::OperatorError>) {
          return from_operator(v.inner);
        } else if constexpr (std::is_same_v<V, SyncErrors::ChangeStateError>) {
          return from_change_probe(v.inner);
        } else {
          // SpacesFailedError, SyncStateError and ServiceStatusError are among the alternatives
          // that land here and become unmatched records.
          return std::nullopt;
        }
      },
      error.variant());
}

// Works for error types with a status_code member. An error without a status compares unequal to
// 401, so it does not count as a refused token.
template <typename Refused>
bool refused_with_401(const ApiErrors& error) {
  const auto* refused = std::get_if<Refused>(&error.variant());
  return refused != nullptr && refused->status_code == std::uint16_t{401};
}

// What is stored now compared with the token the pass read.
enum class StoredToken : std::uint8_t { Read, Missing, Replaced, Unreadable };

// Reads the keychain anew, after the pass has ended, to notice a login that happened in between.
// With read id "a" and "b" now stored, the answer is Replaced.
StoredToken stored_token(const EntryContext& context, const std::string& account,
                         const std::optional<std::string>& read_id) {
  auto stored = token::Token::get(*context.keychain, account);
  if (!stored) {
    TK_LOG_ERROR(kLogTarget, "delete token error: {}", stored.error());
    return StoredToken::Unreadable;
  }
  if (!*stored) return StoredToken::Missing;
  // Without a read id the pass failed before it knew any token, so whatever is stored now counts
  // as Replaced and is kept.
  return read_id && (*stored)->id == *read_id ? StoredToken::Read : StoredToken::Replaced;
}

}  // namespace

// The first folder appears twice on purpose: quoted in the message and unquoted as the path of the
// record. A count of 1 reads "1 folder", a count of 3 "3 folders".
state::SyncingError unwatched_folders_error(const change_state::UnwatchedFolders& folders) {
  const std::string counted = fmt::format("{} {}", folders.count, folders.count == 1 ? "folder" : "folders");
  std::string message =
      folders.cause == change_state::UnwatchedFolders::Cause::WatchLimit
          ? fmt::format("{} of the sync root cannot be watched for changes, the first {}: the inotify watch limit "
                        "is reached ({}); until every folder is watched, each pass looks at all files. Raise the "
                        "limit fs.inotify.max_user_watches (for example: sudo sysctl "
                        "fs.inotify.max_user_watches=524288, and the same line in a file in /etc/sysctl.d/ to keep "
                        "it); the helper tries again before each pass",
                        counted, util::quote(folders.first), folders.reason)
          : fmt::format("{} of the sync root cannot be watched for changes, the first {}: {}; until every folder "
                        "is watched, each pass looks at all files; the helper tries again before each pass",
                        counted, util::quote(folders.first), folders.reason);
  return record_of(std::string(kUnwatchedCode), folders.first, std::move(message));
}

// Used by catch_unexpected and, for a single space, by record_failed_space in the pass, which
// replaces the message when the record is unmatched. The flag is not the same as a generic code: a
// transport failure other than a failed connection has the code "SYNC_GENERIC" and still counts as
// matched.
PassErrorRecord pass_error_record(const SyncErrors& error) {
  if (auto record = matched_record(error)) return {std::move(*record), false};
  // A file-system failure names the path it happened at, so the list shows
  // which folder or file to look at.
  return {record_of(std::string(kGeneric), error.io_path(), error.display()), true};
}

// Other 401 answers, such as one to the list of groups or to a node deletion, are listed with the
// code "401" but leave the user logged in. SpacesFailedError matches neither branch, so failures
// inside single spaces do not log the user out.
bool is_token_refused(const SyncErrors& error) {
  if (const auto* client = std::get_if<SyncErrors::ClientError>(&error.variant())) {
    return refused_with_401<ApiErrors::RekeyError>(client->inner);
  }
  if (const auto* mirror = std::get_if<SyncErrors::SyncSpacesGroupsError>(&error.variant())) {
    const auto* client = std::get_if<errors::SyncSpacesGroupsErrors::ClientError>(&mirror->inner.variant());
    return client != nullptr && refused_with_401<ApiErrors::SpacesError>(client->inner);
  }
  return false;
}

void catch_unexpected(const SyncErrors& error, state::SyncStateTrait& sync_state) {
  auto [record, unmatched] = pass_error_record(error);
  if (unmatched) TK_LOG_ERROR(kLogTarget, "SyncErrors: {:?}", error);
  if (record.code == kGeneric) {
    // A lookup that fails counts as "not known", so the error is added rather than lost.
    auto known = sync_state.error_code_exists(record.message.value_or(std::string()));
    if (known.has_value() && *known) {
      TK_LOG_WARN(kLogTarget, "the error has already added: {}", util::debug_optional_text(record.message));
      return;
    }
  }
  if (auto added = sync_state.add_error(std::move(record)); !added) {
    TK_LOG_ERROR(kLogTarget, "failed to add state error: {}", added.error());
  }
}

PassOutcome SyncTarvikApp::run(status::ServiceStatusUpdater updater) {
  auto outcome = run_and_report(std::move(updater));
  // Copied under the lock once all reporting is done, so the outcome also holds the
  // unwatched-folders error and the record of the failure itself. If the lock cannot be taken, the
  // outcome is returned without this copy.
  if (auto listed = context_.sync_cell->lock()) outcome.recorded = (*listed)->errors;
  return outcome;
}

PassOutcome SyncTarvikApp::run_and_report(status::ServiceStatusUpdater updater) {
  state::SyncState sync_state(updater, *context_.sync_cell);
  // Must come before anything is added, or the new entries would be cleared along with those of
  // the previous pass.
  if (auto reset = sync_state.reset_errors(); !reset) {
    TK_LOG_ERROR(kLogTarget, "resetting error count: {:?}", reset.error());
    return PassOutcome::failure(
        util::GeneralError::wrap(fmt::format("resetting error count: {}", reset.error()), reset.error()));
  }
  // Cleared with the rest, but it lasts as long as the folders stay
  // unwatched: listed again before the pass runs.
  if (auto unwatched = context_.sync_cell->flags().unwatched()) {
    if (auto added = sync_state.add_error(unwatched_folders_error(*unwatched)); !added) {
      TK_LOG_ERROR(kLogTarget, "failed to add state error: {}", added.error());
    }
  }
  TokenRead token_read;
  // The group ids and the updater are passed by value, so the pass gets copies: a later run() sees
  // the same groups, and the updater is still usable below to send the logged-out status.
  auto pass = context_.pass(sync_groups, updater, sync_state, token_read);
  if (pass.has_value()) {
    // The id is checked first because the pass notes it before it looks at the second factor; a
    // pass stopped there has both. A pass that ended early because nothing had changed has an id
    // and no pending factor, so it counts as a success.
    if (!token_read.id) return PassOutcome::logged_out();
    return token_read.second_factor_pending ? PassOutcome::second_factor_needed() : PassOutcome::success();
  }
  const SyncErrors& error = pass.error();
  // Holds a reference into `pass`, which lives until the function returns, and builds a fresh
  // outcome at each exit.
  const auto failed = [&error] { return PassOutcome::failure(util::GeneralError::from(error)); };

  // Failed spaces were reported one by one; a second report would count
  // each problem twice.
  if (!std::holds_alternative<SyncErrors::SpacesFailedError>(error.variant())) {
    sentry::capture_error(error);
    // Writes to the same sync cell as the pass did, so this record joins the errors already listed
    // and is compared with them.
    state::SyncState report_state(updater, *context_.sync_cell);
    catch_unexpected(error, report_state);
  }
  const std::string text = error.display();
  if (is_token_refused(error)) {
    auto account = context_.account();
    // Only the token the pass read is deleted: one stored by a login during
    // the pass is kept, and the user stays logged in.
    switch (stored_token(context_, account, token_read.id)) {
      // Nothing is deleted when the keychain cannot be read, since the stored token might be a
      // newer one. stored_token has already logged the reason.
      case StoredToken::Unreadable: return failed();
      case StoredToken::Replaced:
        TK_LOG_INFO(kLogTarget, "the stored token changed during the pass; it is kept");
        TK_LOG_ERROR(kLogTarget, "sync error: {}", text);
        return failed();
      case StoredToken::Read:
      case StoredToken::Missing: break;  // a missing token fails its deletion below, as before
    }
    // The deletion comes before the status change: if it fails, the token may still be stored and
    // the user is not shown as logged out.
    if (auto removed = token::Token::remove(*context_.keychain, account); !removed) {
      TK_LOG_ERROR(kLogTarget, "delete token error: {}", removed.error());
      return failed();
    }
    if (auto sent = updater.set_logged_in(false); !sent) {
      TK_LOG_ERROR(kLogTarget, "updating status: {}", sent.error());
      return failed();
    }
    // The user has to log in again: the command line says so.
    TK_LOG_ERROR(kLogTarget, "sync error: {}", text);
    // The known cause is attached only on this path, after the deletion and the status change both
    // went through. A refused token that was replaced or could not be read or removed gives a
    // plain failure.
    return PassOutcome::failure(util::GeneralError::from(error).with_known_cause(util::KnownCause::TokenRefused));
  }
  // Reached by failures other than a refused token, including passes in which only some spaces
  // failed.
  TK_LOG_ERROR(kLogTarget, "sync error: {}", text);
  return failed();
}

}  // namespace tarvik::sync
