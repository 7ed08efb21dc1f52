// FakeApiClient: an ApiClientTrait for unit tests of the components that
// call the service client (executor, queue, control handlers), where the
// whole test service would be more than the test needs.
//
// Each operation answers through a handler that the test sets (`on_spaces`,
// `on_download_node`, ...); an operation without a handler fails with
// OtherError "FakeApiClient: <operation> has no handler", so a test never
// passes by accident. Every call is counted and recorded with its
// arguments, in order, and with whether its thread kept its connection
// (keep_connection_on_this_thread) at the time. rekey() by default replaces
// nothing and returns the token set with set_token().
//
// For behaviour close to the real service (signatures, chunked uploads,
// stalls) use the real ApiClient against tests/support/test_service.hpp.
//
// Thread-safety: operations may run on any thread at once; handlers are
// called without the fake's lock held and must be safe to call concurrently
// when the test calls the fake from several threads. Set handlers before the
// calls start.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/mod.hpp"

namespace tarvik::testing {

struct FakeCall {
  std::string operation;          // "delete_node", ...
  std::vector<std::string> args;  // the text arguments in order (secrets as "Secret(***)")
  bool connection_kept = false;   // a value of keep_connection_on_this_thread() lived on the calling thread
};

class FakeApiClient final : public client::ApiClientTrait {
 public:
  template <typename T>
  using Result = client::ApiResult<T>;

  std::function<Result<types::Token>(std::string_view email, const util::Secret& password)> on_login;
  std::function<Result<std::vector<std::vector<types::Node>>>(const std::vector<std::string>&)> on_bulk_get_node_trees;
  std::function<Result<std::map<std::string, std::string>>(std::string_view, const std::vector<std::string>&)>
      on_bulk_get_space_groups_last_update;
  std::function<Result<std::vector<types::Group>>(std::string_view space_id)> on_groups;
  std::function<Result<std::vector<types::Space>>()> on_spaces;
  std::function<Result<void>(std::string_view node_id)> on_delete_node;
  std::function<Result<types::Node>(std::string_view parent_id, std::string_view name, std::string_view created)>
      on_new_folder;
  std::function<Result<std::string>(std::string_view space_id, std::string_view name, std::uint64_t size)>
      on_initiate_upload;
  std::function<Result<types::Node>(std::string_view node_id, std::string_view parent_id, std::string_view name)>
      on_rename_node;
  std::function<Result<types::Token>()> on_rekey;
  std::function<Result<std::string>(const util::Secret& code)> on_submit_mfa_code;
  std::function<Result<void>(std::string_view temp_dir, std::string_view node_id, std::string_view destination,
                             std::uint64_t expected_size, const std::optional<std::string>& created,
                             const client::ExpectedDestination& expected)>
      on_download_node;
  std::function<Result<std::string>(std::string_view space_id, std::string_view path, const client::FileMetadata&)>
      on_upload_data;
  std::function<Result<client::UploadedNode>(std::string_view space_id, std::string_view parent_id,
                                             std::string_view path, const client::FileMetadata&)>
      on_new_file;
  std::function<Result<client::UploadedNode>(std::string_view node_id, std::string_view space_id, std::string_view path,
                                    const client::FileMetadata&)>
      on_new_file_version;

  // The token rekey() returns when it has no handler.
  void set_token(std::optional<types::Token> token);

  std::vector<FakeCall> calls() const;
  // The calls of one operation, in order.
  std::vector<FakeCall> calls(std::string_view operation) const;
  std::size_t count(std::string_view operation) const { return calls(operation).size(); }

  // Marks the calling thread as keeping its connection while the value lives.
  std::unique_ptr<client::ThreadConnectionHold> keep_connection_on_this_thread() const override;
  Result<types::Token> login(std::string_view email, const util::Secret& password) const override;
  Result<std::vector<std::vector<types::Node>>> bulk_get_node_trees(
      const std::vector<std::string>& root_ids) const override;
  Result<std::map<std::string, std::string>> bulk_get_space_groups_last_update(
      std::string_view space_id, const std::vector<std::string>& group_ids) const override;
  Result<std::vector<types::Group>> groups(std::string_view space_id) const override;
  Result<std::vector<types::Space>> spaces() const override;
  Result<void> delete_node(std::string_view node_id) const override;
  Result<types::Node> new_folder(std::string_view parent_id, std::string_view name,
                                 std::string_view created) const override;
  Result<std::string> initiate_upload(std::string_view space_id, std::string_view name,
                                      std::uint64_t size) const override;
  Result<types::Node> rename_node(std::string_view node_id, std::string_view parent_id,
                                  std::string_view name) const override;
  Result<types::Token> rekey() override;
  Result<std::string> submit_mfa_code(const util::Secret& code) const override;
  Result<util::UtcTime> download_node(std::string_view temp_dir, std::string_view node_id, std::string_view destination,
                             std::uint64_t expected_size, const std::optional<std::string>& created,
                             const client::ExpectedDestination& expected) const override;
  Result<std::string> upload_data(std::string_view space_id, std::string_view path,
                                  const client::FileMetadata& metadata) const override;
  Result<client::UploadedNode> new_file(std::string_view space_id, std::string_view parent_id, std::string_view path,
                               const client::FileMetadata& metadata) const override;
  Result<client::UploadedNode> new_file_version(std::string_view node_id, std::string_view space_id, std::string_view path,
                                       const client::FileMetadata& metadata) const override;

 private:
  void record(std::string operation, std::vector<std::string> args) const;

  mutable std::mutex mu_;
  mutable std::vector<FakeCall> calls_;  // guarded by mu_
  std::optional<types::Token> token_;    // guarded by mu_
};

}  // namespace tarvik::testing
