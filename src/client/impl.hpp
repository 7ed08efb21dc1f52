// ApiClient: the client of the storage service's REST API.
//
// A client holds the service base URL, an optional access token and a handle
// to an HTTP client whose connection pool its copies share. A request's URL
// is the base URL followed directly by the request path. Every request but
// the login is signed (create_authenticated_request): the headers
// X-Auth-Token, X-Timestamp and X-Auth-Signature, then User-Agent
// "tarvik-desktop-app". The base URL must be https, or http to a loopback
// host; redirects are never followed.
//
// The account, listing and node operations live in impl.cpp, the transfers in
// upload.cpp and download.cpp. The contract of each operation is in
// client/mod.hpp.
//
// Thread-safety: a client may serve several operations at once from any
// thread, and copies may be used on other threads; all of them share one
// thread-safe connection pool. rekey() replaces the token in place and needs
// exclusive use of the client. The clock passed in must outlive the client
// and its copies.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/http.hpp"
#include "client/mod.hpp"
#include "util/clock.hpp"
#include "util/json.hpp"

namespace tarvik::client {

inline constexpr std::string_view kUserAgent = "tarvik-desktop-app";
inline constexpr std::size_t kChunkSize = 4u << 20;  // 4 MiB, the largest upload chunk

class ApiClient final : public ApiClientTrait {
 public:
  // A client for `base_url` (the built-in default when none) with a new
  // connection pool. A base URL that is neither https nor http to a loopback
  // host, or an HTTP client that cannot be set up, gives TransportError.
  [[nodiscard]] static ApiResult<ApiClient> create(std::optional<types::Token> token,
                                                   std::optional<std::string> base_url,
                                                   http::Limits limits = {},
                                                   const util::ClockTrait& clock = util::SystemClock::instance());
  // A client without a token for `base_url`, with a new connection pool.
  [[nodiscard]] static ApiResult<ApiClient> with_server(std::string base_url, http::Limits limits = {},
                                                        const util::ClockTrait& clock = util::SystemClock::instance());
  // The same base URL and connection pool with `token` in place of this
  // client's token. Never fails.
  [[nodiscard]] ApiResult<ApiClient> clone_with_token(std::optional<types::Token> token) const;

  // The signed request for `method` and `path` (such as "/v1/spaces/"): the
  // signed text is "<token id>\n<timestamp>\n<path>", the timestamp now in
  // RFC 3339 with +00:00. NoneTokenError without a token.
  [[nodiscard]] ApiResult<http::Request> create_authenticated_request(http::Method method,
                                                                      std::string_view path) const;

  const std::string& base_url() const { return base_url_; }
  const std::optional<types::Token>& token() const { return token_; }

  // Holds an http::ThreadConnection on the calling thread.
  [[nodiscard]] std::unique_ptr<ThreadConnectionHold> keep_connection_on_this_thread() const override;
  [[nodiscard]] ApiResult<types::Token> login(std::string_view email, const util::Secret& password) const override;
  [[nodiscard]] ApiResult<std::vector<std::vector<types::Node>>> bulk_get_node_trees(
      const std::vector<std::string>& root_ids) const override;
  [[nodiscard]] ApiResult<void> visit_node_trees(const std::vector<std::string>& root_ids,
                                                 const types::NodeVisitor& visit) const override;
  [[nodiscard]] ApiResult<std::map<std::string, std::string>> bulk_get_space_groups_last_update(
      std::string_view space_id, const std::vector<std::string>& group_ids) const override;
  [[nodiscard]] ApiResult<std::vector<types::Group>> groups(std::string_view space_id) const override;
  [[nodiscard]] ApiResult<std::vector<types::Space>> spaces() const override;
  [[nodiscard]] ApiResult<void> delete_node(std::string_view node_id) const override;
  [[nodiscard]] ApiResult<types::Node> new_folder(std::string_view parent_id, std::string_view name,
                                                  std::string_view created) const override;
  [[nodiscard]] ApiResult<std::string> initiate_upload(std::string_view space_id, std::string_view name,
                                                       std::uint64_t size) const override;
  [[nodiscard]] ApiResult<types::Node> rename_node(std::string_view node_id, std::string_view parent_id,
                                                   std::string_view name) const override;
  [[nodiscard]] ApiResult<types::Token> rekey() override;
  [[nodiscard]] ApiResult<std::string> submit_mfa_code(const util::Secret& code) const override;
  [[nodiscard]] ApiResult<util::UtcTime> download_node(std::string_view temp_dir, std::string_view node_id,
                                              std::string_view destination, std::uint64_t expected_size,
                                              const std::optional<std::string>& created,
                                              const ExpectedDestination& expected) const override;
  [[nodiscard]] ApiResult<std::string> upload_data(std::string_view space_id, std::string_view path,
                                                   const FileMetadata& metadata) const override;
  [[nodiscard]] ApiResult<UploadedNode> new_file(std::string_view space_id, std::string_view parent_id,
                                                std::string_view path, const FileMetadata& metadata) const override;
  [[nodiscard]] ApiResult<UploadedNode> new_file_version(std::string_view node_id, std::string_view space_id,
                                                        std::string_view path,
                                                        const FileMetadata& metadata) const override;


 private:
  // A whole answer: the status and the body read before the status is looked at.
  struct Answer {
    long status = 0;
    std::string body;
  };
  // Sends `request` within `limit` and reads the whole body.
  [[nodiscard]] ApiResult<Answer> exchange(const http::Request& request, http::Millis limit) const;
  // Sends `request` and waits at most `limit` for the answer's headers
  // (Elapsed, TransportError); the body is left for the caller.
  [[nodiscard]] ApiResult<http::Response> with_timeout(const http::Request& request, http::Millis limit) const;
  // with_timeout with the limit of most requests (30 s).
  [[nodiscard]] ApiResult<http::Response> with_default_timeout(const http::Request& request) const;
  // with_timeout with the size time limit of `bytes`.
  [[nodiscard]] ApiResult<http::Response> with_timeout_for_size(const http::Request& request,
                                                                std::uint64_t bytes) const;
  // The whole body, each piece within the per-piece limit (StreamElapsed,
  // TransportError).
  [[nodiscard]] static ApiResult<std::string> body_to_bytes_with_timeout(http::Response& response);
  // Asks for the node trees under `root_ids` and hands a success body to
  // `read` as it arrives; a refusal is read whole into its error.
  using BodyReader = std::function<std::expected<void, util::JsonError>(const util::json::PieceSource& source)>;
  [[nodiscard]] ApiResult<void> read_node_trees(const std::vector<std::string>& root_ids,
                                                const BodyReader& read) const;
  const http::Limits& limits() const { return http_client_->limits(); }
  const util::ClockTrait& clock() const { return *clock_; }

  ApiClient(std::string base_url, std::optional<types::Token> token, std::shared_ptr<http::HttpClient> http_client,
            const util::ClockTrait& clock)
      : base_url_(std::move(base_url)), token_(std::move(token)), http_client_(std::move(http_client)), clock_(&clock) {}

  // A signed request with a JSON body (Content-Type after the signing headers).
  [[nodiscard]] ApiResult<http::Request> json_request(http::Method method, std::string_view path,
                                                      std::string body) const;

  struct UploadedFile;
  [[nodiscard]] ApiResult<UploadedFile> upload_file(std::string_view space_id, std::string_view path,
                                                    const FileMetadata& metadata) const;

  std::string base_url_;
  std::optional<types::Token> token_;
  std::shared_ptr<http::HttpClient> http_client_;
  const util::ClockTrait* clock_;
};

// The error for an id that cannot stand as one segment of a request path,
// checked before anything is sent.
[[nodiscard]] ApiResult<void> check_path_segment(std::string_view what, std::string_view value);

// The ApiErrors of a failed exchange: HeadersElapsed -> Elapsed,
// BodyIdleElapsed and BodyTooSlow -> StreamElapsed, Transport -> TransportError.
ApiErrors api_error(const http::Failure& failure);

// The last component of `path` as text; OtherError "blank file name is
// invalid" when there is none or it is not UTF-8.
[[nodiscard]] ApiResult<std::string> get_file_name(std::string_view path);

}  // namespace tarvik::client
