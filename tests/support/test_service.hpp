// TestService: an in-memory stand-in for the storage service's REST API,
// served over loopback HTTP on an ephemeral port, for tests in-process and
// (through the `tarvik-test-service` executable) for end-to-end tests.
//
// What it keeps: accounts (e-mail, password, optional second-factor code),
// tokens (id and secret), spaces, groups with their last-update stamps,
// nodes (folders and files with their bytes) and uploads in progress.
//
// What it checks, like the real service: the `User-Agent` of every request
// (else 400), the signature of every request but the login (unknown token
// or wrong signature: 401 with the code "error_invalid_signature"), a token
// whose second factor is still due (401 "error_mfa_required", except for the
// code submission itself), the `X-Content-SHA512` and `Content-Length` of
// every upload chunk, the order of chunks, and that an object holds exactly
// its declared size before it becomes a file.
//
// Faults: a test injects, per endpoint and optionally per subject (the id in
// the path, or for a creation or an upload start the name in the body), a
// status with an error body (the request then changes nothing), a listing
// that leaves one entry out, a delay
// before the headers, an answer held until the test releases it, a stall
// inside the body, or a body cut short. A rule
// applies to its next `times` matching requests (all when negative).
//
// Times: by default a node keeps the `created` text a client sent; a
// service that keeps only milliseconds or whole seconds is a setting
// (set_time_precision, or "time_precision" in a seed: "milliseconds",
// "seconds").
//
// Every request is recorded (the bytes of upload chunks are not kept, only
// their size).
//
// Thread-safety: every public member may be called from any thread while
// requests are being served. Destruction stops the server and wakes any
// injected delay at once.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarvik::testing {

enum class ServiceEndpoint : std::uint8_t {
  Login,           // POST /v1/tokens/authenticate
  SubmitMfaCode,   // PUT /v1/tokens/mfa
  Rekey,           // PUT /v1/tokens/rekey
  Spaces,          // GET /v1/spaces/
  Groups,          // GET /v1/groups/{space id}
  LastUpdated,     // POST /v1/bulk/spaces/{space id}/last-updated
  NodeTrees,       // POST /v1/bulk/get-trees
  CreateNode,      // POST /v1/nodes/ (folders and files)
  RenameNode,      // PUT /v1/nodes/{node id}
  DeleteNode,      // DELETE /v1/nodes/{node id}
  InitiateUpload,  // POST /v1/objects/
  UploadChunk,     // PUT /v1/objects/{upload id}[_{chunk}]
  NewVersion,      // POST /v1/nodes/{node id}/versions
  Download,        // GET /v1/objects/node/{node id}
  Unknown,         // anything else: 404
};
std::string_view endpoint_name(ServiceEndpoint endpoint);

struct ServiceFault {
  std::optional<int> status;  // answer with this status and `body`, changing nothing
  std::string body;
  std::chrono::milliseconds delay_before_headers{0};
  std::optional<std::size_t> stall_after_bytes;  // pause the body after this many bytes...
  std::chrono::milliseconds stall{0};            // ...for this long
  std::optional<std::size_t> truncate_after_bytes;  // close the connection after this many body bytes
  std::chrono::milliseconds piece_interval{0};   // pause before every further piece of the body
  std::size_t piece_size = 64 * 1024;            // size of the pieces the body is written in
  // A listing (spaces, groups) answered as usual, 200, but without the entry
  // with this id: the service forgetting one item for one answer.
  std::optional<std::string> leave_out;
  // The answer waits before its headers until release_held() (the request
  // has taken effect): a pass held at a known point for as long as a test
  // needs.
  bool hold = false;
};

// Shorthands for the usual faults.
ServiceFault fail_with(int status, std::string body = {});
ServiceFault delay_headers(std::chrono::milliseconds delay);
ServiceFault stall_body(std::size_t after_bytes, std::chrono::milliseconds stall);
ServiceFault truncate_body(std::size_t after_bytes);
ServiceFault trickle_body(std::chrono::milliseconds interval, std::size_t piece_size);
ServiceFault leave_out(std::string id);
ServiceFault hold_answer();

struct RecordedRequest {
  ServiceEndpoint endpoint = ServiceEndpoint::Unknown;
  std::string method;
  std::string target;  // the raw request target
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // empty for upload chunks
  std::size_t body_size = 0;
  bool signature_valid = false;
  int remote_port = 0;  // the client's side of the connection

  // The first header named `name` (ASCII case ignored), or none.
  std::optional<std::string> header(std::string_view name) const;
};

struct ServiceSpace {
  std::string id;
  std::string name;
  std::string short_name;
};

struct ServiceGroup {
  std::string id;
  std::string name;
  std::string root_node_id;
  bool read_only = false;
  std::string space_id;
  std::optional<std::string> logo_object_id;
  std::string last_updated = "2025-03-01T09:00:00Z";
};
// A writable group without logo.
ServiceGroup make_group(std::string id, std::string name, std::string root_node_id, std::string space_id);

// Node types as the service numbers them.
inline constexpr int kSpaceFolder = 0;
inline constexpr int kGroupFolder = 1;
inline constexpr int kFolder = 3;
inline constexpr int kFile = 4;

struct ServiceNode {
  std::string id;
  std::optional<std::string> parent_id;
  std::string space_id;
  std::optional<std::string> group_id;
  std::string name;
  bool locked = false;
  std::string created = "2025-03-01T09:00:00Z";
  int type = kFolder;
  std::string content;                 // the bytes of a file
  std::optional<std::uint64_t> size;   // reported size; the content's size when absent
};

struct ServiceToken {
  std::string id;
  std::string secret;  // raw bytes
  std::string email;
  bool mfa_required = false;
  bool mfa_provided = false;
  std::string generated = "2025-03-01T09:00:00Z";
};
// A token without a pending second factor.
ServiceToken make_service_token(std::string id, std::string secret, std::string email = {});

class TestService {
 public:
  // Starts serving on 127.0.0.1 at an ephemeral port (or `port` when not 0).
  explicit TestService(int port = 0);
  ~TestService();
  TestService(const TestService&) = delete;
  TestService& operator=(const TestService&) = delete;

  // "http://127.0.0.1:<port>".
  std::string base_url() const;
  int port() const;

  // Accounts and tokens.
  void add_account(std::string email, std::string password, std::optional<std::string> mfa_code = {});
  void add_token(ServiceToken token);
  std::optional<ServiceToken> token(std::string_view id) const;

  // Content. add_group() also creates the group's root folder node (type 1,
  // named after the group) when no node has its root id yet.
  void add_space(ServiceSpace space);
  void add_group(ServiceGroup group);
  // Replaces the group with the same id (a new root node is made as
  // add_group makes it), as the service changing a group in place.
  void replace_group(ServiceGroup group);
  void set_group_last_updated(std::string_view group_id, std::string stamp);
  std::optional<ServiceGroup> group(std::string_view id) const;
  // Adds a node as given (an empty id is replaced by a fresh one); its space
  // and group default to its parent's. Returns the id.
  std::string add_node(ServiceNode node);
  std::string add_folder(std::string_view parent_id, std::string name,
                         std::string created = "2025-03-01T09:00:00Z");
  std::string add_file(std::string_view parent_id, std::string name, std::string content,
                       std::string created = "2025-03-01T09:00:00Z");
  std::optional<ServiceNode> node(std::string_view id) const;
  // Every node, ordered by id.
  std::vector<ServiceNode> nodes() const;
  // The path of a node relative to its space folder ("Group/dir/file").
  std::optional<std::string> rpath(std::string_view id) const;
  // The node at `rpath` in `space_id`, if any.
  std::optional<ServiceNode> node_at(std::string_view space_id, std::string_view rpath) const;
  // Uploads larger than this are refused at their start (413 with "maxSize").
  void set_max_upload_size(std::uint64_t bytes);
  // What the service keeps of the `created` time a client sends with a new
  // node or version (and answers and lists from then on): the text as sent,
  // its fraction cut to three digits (".000" kept), or no fraction at all.
  enum class TimePrecision : std::uint8_t { AsSent, Milliseconds, Seconds };
  void set_time_precision(TimePrecision precision);

  // Loads accounts, tokens, spaces, groups and nodes from a JSON document;
  // returns a description of the first problem, or none.
  std::optional<std::string> load_seed(std::string_view json_text);

  // Faults.
  void inject(ServiceEndpoint endpoint, ServiceFault fault, std::optional<std::string> subject = {},
              int times = -1);
  void clear_faults();
  // Lets every answer held so far (hold_answer) go on.
  void release_held();
  // Waits until at least `count` answers are held; false when `within`
  // passed first.
  bool wait_held(std::size_t count, std::chrono::milliseconds within) const;

  // Recorded requests, oldest first.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(ServiceEndpoint endpoint) const;
  void clear_requests();

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace tarvik::testing
