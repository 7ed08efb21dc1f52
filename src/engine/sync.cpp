// The steps of a pass up to the per-space work (sync_space.cpp).
#include "engine/sync.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "common.hpp"
#include "db.hpp"
#include "engine/group_folders.hpp"
#include "engine/selections.hpp"
#include "engine/sync_entry.hpp"
#include "engine/sync_pass.hpp"
#include "engine/sync_spaces_groups.hpp"
#include "logging.hpp"
#include "rekey.hpp"
#include "sentry.hpp"
#include "token.hpp"
#include "util/sqlite.hpp"

namespace tarvik::sync {

namespace {

using errors::SyncErrors;
using Result = std::expected<void, SyncErrors>;

// What the token step decided.
enum class TokenStep : std::uint8_t { Go, Stop };

[[nodiscard]] Result create_root(const PassContext& context, state::SyncStateTrait& sync_state) {
  auto created = common::create_directory(context.root_dir);
  if (!created) {
    // Recorded under the folder itself: the list shows which folder failed.
    auto text = created.error().debug();
    TK_TRY(sync_state.add_error(state::SyncingError{text, context.root_dir, text, std::nullopt}));
    return std::unexpected(SyncErrors(created.error()));
  }
  TK_LOG_INFO(kLogTarget, "created {}", context.root_dir);
  return {};
}

// The stored token, or none when no token is stored. Any other failure to
// read it ends the pass: the keychain may just be locked, so the user is not
// shown as logged out.
[[nodiscard]] std::expected<std::optional<token::Token>, SyncErrors> read_token(const PassContext& context) {
  auto stored = token::Token::get(*context.keychain, context.account());
  if (!stored) {
    return std::unexpected(
        SyncErrors(errors::TokenErrors(util::GeneralError::wrap("get token failed", stored.error()))));
  }
  return std::move(*stored);
}

// Stores the re-keyed token unless another token was stored since the pass
// read `read_id`: a login meanwhile must not be overwritten.
[[nodiscard]] Result store_rekeyed(const PassContext& context, const std::string& read_id,
                                   const types::Token& rekeyed) {
  auto account = context.account();
  auto current = token::Token::get(*context.keychain, account);
  if (!current) {
    return std::unexpected(SyncErrors(errors::TokenErrors(
        util::GeneralError(fmt::format("set token failed: {:?}", current.error())))));
  }
  if (!*current || (*current)->id != read_id) {
    TK_LOG_INFO(kLogTarget, "the stored token changed during the pass; the re-keyed token is not stored");
    return {};
  }
  auto set = token::Token::set(*context.keychain, account, token::Token::from_token(rekeyed));
  if (!set) {
    return std::unexpected(
        SyncErrors(errors::TokenErrors(util::GeneralError(fmt::format("set token failed: {:?}", set.error())))));
  }
  return {};
}

// Steps 5 to 9: the token, the client and the re-key.
[[nodiscard]] std::expected<std::shared_ptr<client::ApiClientTrait>, SyncErrors> open_client(
    const PassContext& context, status::ServiceStatusUpdater& updater, TokenRead* token_read) {
  auto stored = TK_TRY(read_token(context));
  if (stored && token_read) token_read->id = stored->id;
  if (!stored) {
    TK_LOG_ERROR(kLogTarget, "no token defined");
    TK_TRY(updater.set_logged_in(false));
    TK_TRY(updater.set_in_progress(false));
    return nullptr;
  }
  auto token = TK_TRY(stored->to_token());
  if (token.mfaRequired && !token.mfaProvided) {
    TK_LOG_ERROR(kLogTarget, "user needs to provide MFA code");
    if (token_read) token_read->second_factor_pending = true;
    TK_TRY(updater.set_mfa_required(true));
    TK_TRY(updater.set_in_progress(false));
    return nullptr;
  }
  auto client = TK_TRY(context.make_client(token, context.server));
  if (rekey::should_rekey(token, *context.clock)) {
    TK_LOG_INFO(kLogTarget, "rekeying token");
    auto rekeyed = TK_TRY(client->rekey());
    TK_TRY(store_rekeyed(context, token.id, rekeyed));
  }
  return client;
}

// Step 12: false when nothing changed since the last pass.
[[nodiscard]] std::expected<bool, SyncErrors> pass_gate(const PassContext& context,
                                                      status::ServiceStatusUpdater& updater) {
  if (!TK_TRY(context.change_state->should_sync())) {
    TK_LOG_INFO(kLogTarget, "skipping sync due to no activity");
    TK_TRY(updater.set_in_progress(false));
    return false;
  }
  TK_TRY(context.change_state->reset_change());
  return true;
}

[[nodiscard]] std::expected<std::vector<std::string>, SyncErrors> space_synced_ids(const std::string& db_path) {
  auto connection = TK_TRY(util::sqlite::Connection::open(db_path));
  TK_TRY(connection.execute_batch("BEGIN DEFERRED"));
  auto ids = TK_TRY(read_synced_group_ids(connection));
  TK_TRY(connection.execute_batch("ROLLBACK"));
  return ids;
}

// Step 13: the synchronised group ids of all spaces, space after space.
[[nodiscard]] std::expected<std::vector<std::string>, SyncErrors> synced_ids_of(
    const std::vector<types::SpaceWithGroups>& spaces, db::DB& manager) {
  std::vector<std::string> ids;
  for (const auto& space : spaces) {
    auto path = TK_TRY(manager.space(space.space.id));
    for (auto& id : TK_TRY(space_synced_ids(path))) ids.push_back(std::move(id));
  }
  return ids;
}

// Step 14 and 15: the layout of the sync root.
[[nodiscard]] std::expected<Layout, SyncErrors> lay_out(const sync_spaces_groups::Mirrored& listed,
                                                      const std::vector<std::string>& synced_ids,
                                                      const PassContext& context,
                                                      state::SyncStateTrait& sync_state) {
  auto planned = plan_layout(listed.spaces, synced_ids, context.root_dir, listed.without_groups);
  for (auto& error : planned.errors) TK_TRY(sync_state.add_error(std::move(error)));
  for (const auto& space : listed.refused) {
    TK_TRY(sync_state.add_error(sync_spaces_groups::refused_space_error(space, context.root_dir)));
  }
  const LayoutContext layout_context{context.root_dir, context.db_root_dir, context.trash, &sync_state};
  TK_TRY(adopt_space_folders(planned.layout, layout_context));
  TK_TRY(sync_group_names(planned.layout, layout_context));
  TK_TRY(sync_root_folders(planned.layout, layout_context));
  return std::move(planned.layout);
}

// Failures that no other space could escape: the lists of errors or the
// status cannot be written.
bool ends_pass(const SyncErrors& error) {
  return std::holds_alternative<SyncErrors::SyncStateError>(error.variant()) ||
         std::holds_alternative<SyncErrors::ServiceStatusError>(error.variant());
}

// The path a failed space's error is listed under: the item the service
// named (an rpath below the space folder), when it is a plain relative path;
// else the space folder, so that one space's error never replaces another's.
std::string failed_space_path(const SpaceLayout& space, const std::optional<std::string>& item) {
  if (!item) return space.folder;
  auto joined = common::join_checked(space.folder, *item);
  return joined ? std::move(*joined) : space.folder;
}

// A failed space is recorded once, and the pass goes on with the next
// space. A local failure below the space folder also names the path it
// happened at.
[[nodiscard]] Result record_failed_space(const SpaceLayout& space, const SyncErrors& error,
                                         state::SyncStateTrait& sync_state) {
  const std::string text = error.display_at();
  auto [record, unmatched] = pass_error_record(error);
  const bool names_item = record.rpath.has_value();
  record.rpath = failed_space_path(space, record.rpath);
  if (names_item) {
    TK_LOG_ERROR(kLogTarget, "space {} failed: {}: {}", space.space.name, text, *record.rpath);
  } else {
    TK_LOG_ERROR(kLogTarget, "space {} failed: {}", space.space.name, text);
  }
  sentry::capture_error(error);
  if (unmatched || !record.message) record.message = text;
  TK_TRY(sync_state.add_error(std::move(record)));
  return {};
}

// The conflicts of a failed space were not looked at again: they count as
// seen, so the clean-up at the end of the pass keeps them.
[[nodiscard]] Result keep_conflicts_of(const PassContext& context, const std::string& space_id) {
  auto guard = TK_TRY(context.sync_cell->lock());
  for (const auto& conflict : guard->conflicts) {
    if (conflict.space_id == space_id) guard->seen_conflicts.insert(conflict.rpath);
  }
  return {};
}

// Every space of the layout, each on its own: returns the repaired rows and
// the names of the spaces that failed.
[[nodiscard]] std::expected<std::pair<std::uint64_t, std::vector<std::string>>, SyncErrors> sync_spaces(
    const PassRun& run, const Layout& layout) {
  std::uint64_t repaired = 0;
  std::vector<std::string> failed;
  for (const auto& space : layout.spaces) {
    auto synced = sync_space(run, space);
    if (synced && !synced->failed) {
      repaired += synced->repaired;
      continue;
    }
    if (!synced) {
      if (ends_pass(synced.error())) return std::unexpected(std::move(synced).error());
      TK_TRY(record_failed_space(space, synced.error(), run.sync_state));
    }
    TK_TRY(keep_conflicts_of(run.context, space.space.id));
    failed.push_back(space.space.name);
  }
  return std::pair{repaired, std::move(failed)};
}

// Step 19: the counts, under the lock of the lists.
[[nodiscard]] Result finish(const PassContext& context, std::uint64_t repaired) {
  auto guard = TK_TRY(context.sync_cell->lock());
  TK_LOG_INFO(kLogTarget, "sync state conflicts: {}", guard->conflicts.size());
  TK_LOG_INFO(kLogTarget, "sync state  errors: {}", guard->errors.size());
  TK_LOG_INFO(kLogTarget, "sync completed");
  if (repaired > 0) {
    sentry::capture_message(fmt::format("there was {} nodes that were repaired in the sqlite.", repaired),
                            sentry::Level::Info);
  }
  return {};
}

}  // namespace

Result sync(const std::vector<std::string>& sync_groups, status::ServiceStatusUpdater& updater,
            state::SyncStateTrait& sync_state, const PassContext& context, TokenRead* token_read) {
  db::DB manager(context.db_root_dir, common::IS_DEV);
  TK_LOG_INFO(kLogTarget, "beginning sync");
  TK_TRY(updater.set_in_progress(true));
  TK_TRY(updater.set_message("Beginning sync"));
  TK_TRY(create_root(context, sync_state));

  auto client = TK_TRY(open_client(context, updater, token_read));
  if (!client) return {};
  const auto listed = TK_TRY(sync_spaces_groups::mirror(*client, sync_groups, context.db_root_dir,
                                                        *context.change_state));
  TK_TRY(change_state::check_if_tarvik_changed(*client, context.db_root_dir, *context.change_state));
  if (!TK_TRY(pass_gate(context, updater))) return {};

  const auto synced_ids = TK_TRY(synced_ids_of(listed.spaces, manager));
  const auto layout = TK_TRY(lay_out(listed, synced_ids, context, sync_state));
  const PassRun run{context, sync_state, updater, client, synced_ids};
  const auto [repaired, failed] = TK_TRY(sync_spaces(run, layout));

  TK_TRY(sync_state.cleanup_conflicts());
  TK_TRY(updater.set_in_progress(false));
  TK_TRY(finish(context, repaired));
  // Each failed space is in the error list; the pass as a whole failed.
  if (!failed.empty()) {
    return std::unexpected(SyncErrors(SyncErrors::SpacesFailedError{util::GeneralError(
        fmt::format("{} of {} spaces failed: {}", failed.size(), layout.spaces.size(), fmt::join(failed, ", ")))}));
  }
  return {};
}

}  // namespace tarvik::sync
