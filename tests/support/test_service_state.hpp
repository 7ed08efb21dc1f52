// Inner state of TestService, shared by its server plumbing
// (test_service.cpp) and its endpoint handlers (test_service_routes.cpp).
// Not for use by tests.
//
// Lock rule: every member below `mu` is guarded by it. Handlers take it to
// read or change the content and release it before any injected wait and
// before the body is written, so a stalled answer never blocks other requests.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/test_service.hpp"

namespace tarvik::testing {

inline constexpr std::size_t kMaxChunk = 4u << 20;

struct ServiceAccount {
  std::string password;
  std::optional<std::string> mfa_code;
};

struct ServiceUpload {
  std::string space_id;
  std::string name;
  std::uint64_t declared_size = 0;
  std::string data;
  std::uint64_t next_index = 0;
};

struct FaultRule {
  ServiceEndpoint endpoint;
  std::optional<std::string> subject;
  ServiceFault fault;
  int remaining;
};

// What a handler answers: a status, a body and its type.
struct Answer {
  Answer() = default;
  Answer(int s, std::string b, std::string type = "application/json")
      : status(s), body(std::move(b)), content_type(std::move(type)) {}

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::shared_ptr<const std::string> shared_body;  // in place of `body`, for large contents
};

// A request after routing: its endpoint, the id in its path (if any) and
// the subject that faults are matched against.
struct Route {
  ServiceEndpoint endpoint = ServiceEndpoint::Unknown;
  std::string path_id;
  std::optional<std::string> subject;
};

Route route_of(const std::string& method, const std::string& target, const std::string& body);

struct TestService::State {
  httplib::Server server;
  std::thread thread;
  int port = 0;

  mutable std::mutex mu;
  std::condition_variable stop_cv;  // wakes injected waits when stopping, releasing or holding
  bool stopping = false;
  std::uint64_t releases = 0;  // release_held() calls so far
  std::size_t holding = 0;     // answers held now

  std::map<std::string, ServiceAccount> accounts;  // by e-mail
  std::map<std::string, ServiceToken> tokens;      // by id
  std::vector<ServiceSpace> spaces;                // in the order added
  std::vector<ServiceGroup> groups;                // in the order added
  std::map<std::string, ServiceNode> nodes;        // by id
  std::map<std::string, ServiceUpload> uploads;    // by upload id
  std::vector<FaultRule> faults;
  std::vector<RecordedRequest> log;
  std::uint64_t max_upload = UINT64_MAX;
  TestService::TimePrecision precision = TestService::TimePrecision::AsSent;
  std::uint64_t counter = 0;

  // Waits `duration`, or less when the service stops; false when stopping.
  bool wait_for(std::chrono::milliseconds duration);
  // Waits for the next release_held(); false when the service stops.
  bool hold();

  void handle(const httplib::Request& req, httplib::Response& res);
  void write_answer(httplib::Response& res, Answer answer, const std::optional<ServiceFault>& fault);

  // Under mu.
  std::string fresh_id(std::string_view prefix);
  std::optional<ServiceFault> take_fault(ServiceEndpoint endpoint, const std::optional<std::string>& subject);
  ServiceGroup* find_group(std::string_view id);
  ServiceNode* find_node(std::string_view id);
  std::string rpath_of(const ServiceNode& node) const;
  std::vector<const ServiceNode*> subtree(std::string_view root_id) const;
  void touch_group(const std::optional<std::string>& group_id);
  std::string insert_node(ServiceNode node);
  Answer dispatch(const Route& route, const httplib::Request& req, const ServiceToken* token);

  // Endpoint handlers, under mu.
  Answer login(const httplib::Request& req);
  Answer submit_mfa_code(const httplib::Request& req, const ServiceToken& token);
  Answer rekey(const ServiceToken& token);
  Answer spaces_list();
  Answer groups_list(const std::string& space_id);
  Answer last_updated(const std::string& space_id, const httplib::Request& req);
  Answer node_trees(const httplib::Request& req);
  Answer create_node(const httplib::Request& req);
  Answer rename_node(const std::string& id, const httplib::Request& req);
  Answer delete_node(const std::string& id);
  Answer initiate_upload(const httplib::Request& req);
  Answer upload_chunk(const std::string& segment, const httplib::Request& req);
  Answer new_version(const std::string& id, const httplib::Request& req);
  Answer download(const std::string& id);
};

// Helpers shared by both files.
// `created` as a service of that precision keeps it.
std::string kept_time(std::string_view created, TestService::TimePrecision precision);
std::string hex_of(std::string_view bytes);
std::optional<std::string> bytes_of_hex(std::string_view hex);
std::string hmac_sha256_hex_of(std::string_view key, std::string_view text);
std::string sha512_hex_of(std::string_view bytes);
std::string now_text();
Answer error_answer(int status, std::string_view code);

}  // namespace tarvik::testing
