// The collaborators of a pass in the running process.
#include "client/impl.hpp"
#include "common.hpp"
#include "engine/operator.hpp"
#include "engine/sync.hpp"
#include "token.hpp"
#include "test_settings.hpp"

namespace tarvik::sync {

// Binds the executor to the process's long-lived collaborators, so that a pass has to supply only
// what belongs to one space; process_context() puts the runner in the context, and sync_space()
// calls it when the trees differ. The trash and the error cell are held by reference and must
// outlive the runner, while the staging path is its own copy.
SpaceRunner operator_runner(platform::TrashTrait& trash, std::string staging_parent,
                            state::SyncCell& transfer_errors) {
  return [&trash, staging_parent = std::move(staging_parent), &transfer_errors](SpaceRun run) {
    // The run gives up its pairs and handles here, but the trees, sync state and updater are only
    // borrowed: their pointers must be non-null and stay valid until run() returns.
    operator_::Operator executor(std::move(run.pairs), std::move(run.space_id), std::move(run.space_dir),
                                 std::move(run.node_state), std::move(run.client), *run.sync_state,
                                 *run.remote_tree, *run.local_tree,
                                 operator_::OperatorSupport{.trash = trash,
                                                            .staging_parent = staging_parent,
                                                            .transfer_errors = transfer_errors,
                                                            .space_db = std::move(run.space_db),
                                                            .changes = run.changes,
                                                            .walk_mark = run.walk_mark,
                                                            .placed_file = std::move(run.placed_file)});
    return executor.run(*run.updater);
  };
}

PassContext process_context() {
  PassContext context;
  context.root_dir = common::ROOT_DIR();
  context.db_root_dir = common::DB_ROOT_DIR();
  context.server = common::HTTP_SERVER();
  context.keychain = &platform::SecretServiceKeychain::instance();
  context.account = [] { return token::get_account(); };
  context.trash = &platform::GioTrash::instance();
  context.clock = &util::SystemClock::instance();
  // End-to-end tests of a trickling reply shorten the minute of its
  // progress rule.
  client::http::Limits limits;
  // Must precede make_client, which captures the limits by value; a later change would not reach
  // the clients it creates.
  limits.progress_window = test_settings::progress_window(limits.progress_window);
  context.make_client = [limits](const types::Token& token, const std::string& base_url)
      -> client::ApiResult<std::shared_ptr<client::ApiClientTrait>> {
    auto made = TK_TRY(client::ApiClient::create(token, base_url, limits));
    return std::make_shared<client::ApiClient>(std::move(made));
  };
  // Needs context.trash set above, since it is dereferenced here. The error cell is the same
  // object as sync_cell below, whose recorded errors and conflicts make sync_space() skip
  // validation.
  context.run_space = operator_runner(*context.trash, context.db_root_dir, state::STATE());
  context.change_state = &change_state::CHANGE_STATE();
  context.sync_cell = &state::STATE();
  return context;
}

}  // namespace tarvik::sync
