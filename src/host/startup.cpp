/*
 * Checks the login, then compares the databases on disk with the spaces the application database
 * lists. The order matters: nothing is deleted until the token has been read and a non-empty list
 * obtained, and the listed databases are read only after the unlisted ones are dealt with. Early
 * exits that need no retry return success; a returned error makes retry_async run the whole step
 * again, with fresh lists.
 */
#include "host/startup.hpp"

#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "dal/rows.hpp"
#include "dal/tarvik.hpp"
#include "db.hpp"
#include "engine/unsynced.hpp"
#include "logging.hpp"
#include "token.hpp"
#include "util/sqlite.hpp"

namespace tarvik::sync_service {

namespace {

constexpr std::string_view kLogTarget = "tarvik_helper::sync_service";
using errors::SyncServiceErrors;
using errors::TokenErrors;

// Reads every group row of one space database, to prove it readable; the
// rows are not kept.
std::expected<void, SyncServiceErrors> read_groups(const std::string& path) {
  auto connection = TK_TRY(dal::TarvikDB::open(path));
  auto transaction = TK_TRY(util::sqlite::Transaction::begin(connection));
  auto statement = TK_TRY(connection.prepare("SELECT * FROM groups ORDER BY name COLLATE NOCASE"));
  for (;;) {
    auto row = statement.step();
    // step() has three outcomes: an error, true with a row to read, or false once the rows are
    // used up.
    if (!row) return std::unexpected(SyncServiceErrors(std::move(row).error()));
    if (!*row) break;
    auto group = dal::read_db_group(statement);
    if (!group) {
      return std::unexpected(SyncServiceErrors(
          util::GeneralError::wrap("get groups failed in initial step", group.error())));
    }
  }
  // Only reads happened, so there is nothing to commit and a failed rollback loses nothing.
  [[maybe_unused]] auto ignored = transaction.rollback();
  return {};
}

// What in the folders of the unlisted space `name` is not on the service;
// a database that cannot be opened is kept as well.
std::optional<std::string> unsynced_of(db::DB& db, const std::string& name, std::string_view sync_root) {
  // A returned text means "keep", and initialize logs it as the reason; an empty optional lets
  // initialize delete the database.
  auto path = db.space(name);
  if (!path) return fmt::format("the database cannot be opened: {}", path.error().display());
  const space_node_state::SpaceNodeState state(std::string(), name, *path);
  return sync::unsynced_in_space(state, sync_root);
}

}  // namespace

void sleep_for_real(std::chrono::seconds duration) { std::this_thread::sleep_for(duration); }

Sleep sleep_scaled(std::chrono::milliseconds unit) {
  if (unit == std::chrono::seconds(1)) return sleep_for_real;
  // The number of seconds asked for multiplies the unit: with a unit of 10 ms, a wait of 6 seconds
  // lasts 60 ms.
  return [unit](std::chrono::seconds duration) { std::this_thread::sleep_for(unit * duration.count()); };
}

std::expected<void, SyncServiceErrors> initialize(status::ServiceStatusUpdater updater,
                                                  platform::KeychainTrait& keychain, std::string_view account,
                                                  std::string_view db_root, std::string_view sync_root) {
  auto stored = token::Token::get(keychain, account);
  if (!stored) {
    TK_LOG_ERROR(kLogTarget, "{}", stored.error().display());
    // The text keeps the keychain's; the known cause goes along for the
    // command line's hint.
    auto failed = util::GeneralError(fmt::format("get token failed: {}", stored.error().debug()))
                      .with_known_cause(stored.error().known_cause());
    return std::unexpected(SyncServiceErrors(TokenErrors(TokenErrors::OtherError{std::move(failed)})));
  }
  if (!*stored) {
    if (auto sent = updater.set_logged_in(false); !sent) return std::unexpected(SyncServiceErrors(sent.error()));
    return {};
  }
  auto token = TK_TRY((*stored)->to_token());
  // Returns success, not an error, because trying again would not supply the second factor; the
  // databases stay untouched.
  if (token.mfaRequired && !token.mfaProvided) {
    TK_LOG_ERROR(kLogTarget, "user missing MFA");
    return {};
  }

  db::DB db(db_root, false);
  auto names = TK_TRY(db.list());
  auto app_path = TK_TRY(db.tarvik_app());
  auto connection = TK_TRY(dal::TarvikDB::open(app_path));
  auto spaces = TK_TRY(dal::TarvikDB::list_spaces(connection));
  // Must come before the removal loop: with an empty list every space database would count as
  // unlisted and be up for deletion.
  if (spaces.empty()) return {};

  for (const auto& name : names) {
    // The application database is not a space, so without this test it would be taken for an
    // unlisted one.
    if (name == db::kAppDbName) continue;
    bool listed = std::any_of(spaces.begin(), spaces.end(), [&](const types::Space& s) { return s.id == name; });
    if (listed) continue;
    if (auto first = unsynced_of(db, name, sync_root)) {
      TK_LOG_WARN(kLogTarget, "keeping the database of unlisted space {}: its folders hold changes that are not on the service ({})",
                  name, *first);
      continue;
    }
    TK_TRY(db.remove(name));
  }
  for (const auto& space : spaces) {
    auto path = TK_TRY(db.space(space.id));
    TK_TRY(read_groups(path));
  }
  return {};
}

}  // namespace tarvik::sync_service
