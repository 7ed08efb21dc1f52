/*
 * Runs real exchanges over loopback to hold the HTTP client to its time and size limits, its
 * handling of connections and its wire format. Most tests send the fixture's login request to a
 * test service, whose injected fault shapes the answer, and then read the body with read_all,
 * next_piece or stream. A failure can come from send, before the headers are in, or later from
 * reading the body, so the tests check the two steps apart. Where the exact request bytes or a
 * redirect matter, RawHttpServer takes the place of the service.
 */
#include "client/http.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <barrier>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/raw_http_server.hpp"
#include "support/matchers.hpp"
#include "support/test_service.hpp"

namespace tarvik::client::http {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
using tarvik::testing::HasValue;
using tarvik::testing::RawHttpServer;
using tarvik::testing::ServiceEndpoint;
using tarvik::testing::ServiceFault;
using tarvik::testing::TestService;
using tarvik::testing::delay_headers;
using tarvik::testing::stall_body;
using tarvik::testing::trickle_body;
using tarvik::testing::truncate_body;

TEST(SizeTimeLimit, GrowsWithSizeBetweenOneMinuteAndEightHours) {
  struct Case {
    std::uint64_t bytes;
    std::int64_t seconds;
  };
  // The rows fit 20,480 bytes a second, rounded up to whole seconds: 1,228,800 / 20,480 is exactly
  // 60, one byte more gives 61, and 4,194,304 / 20,480 = 204.8 gives 205. 589,824,000 bytes reach
  // the cap of 28,800 s exactly. UINT64_MAX must end at the cap too, so the rounding may not
  // overflow.
  static constexpr Case kCases[] = {
      {0, 60},         {1'228'800, 60},   {1'228'801, 61},         {4'194'304, 205},
      {589'824'000, 28'800}, {589'824'001, 28'800}, {UINT64_MAX, 28'800},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(size_time_limit(Limits{}, c.bytes), Millis(c.seconds * 1000));
  }
}

// The program's own bounds; end-to-end tests may shorten the progress
// window, so its minute is held here.
TEST(Limits, TheProgressRuleAsksForOneKibibyteAMinute) {
  EXPECT_EQ(Limits{}.progress_window, Millis(60'000));
  EXPECT_EQ(Limits{}.progress_min_bytes, 1024u);
}

TEST(CheckBaseUrl, AcceptsHttpsAndLoopbackHttpOnly) {
  struct Case {
    std::string_view url;
    bool accepted;
  };
  static constexpr Case kCases[] = {
      {"https://api.example.com", true},  {"https://api.example.com/base/", true},
      {"http://127.0.0.1:8080", true},    {"http://127.200.3.4", true},
      {"http://[::1]:9000", true},        {"http://localhost:1234", true},
      {"http://LocalHost", true},         {"http://example.com", false},
      {"http://128.0.0.1", false},        {"http://[::2]", false},
      {"ftp://127.0.0.1", false},         {"file:///etc/passwd", false},
      {"not a url", false},               {"", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.url);
    auto result = check_base_url(c.url);
    EXPECT_EQ(result.has_value(), c.accepted);
    if (!result) {
      EXPECT_EQ(result.error().kind, util::TransportError::Kind::Builder);
    }
  }
}

// An HTTP client with short limits against a test service whose login
// answers with a token body.
class HttpExchange : public ::testing::Test {
 protected:
  // These are the credentials login_request sends, so a login without a fault is answered with 200
  // and a token body.
  void SetUp() override { service_.add_account("a@b.c", "pw"); }

  // Makes a new client on each call, so a test about connection reuse has to keep one and send
  // through it.
  std::shared_ptr<HttpClient> client(Limits limits = short_limits()) {
    auto created = HttpClient::create(limits);
    EXPECT_TRUE(created.has_value());
    return *created;
  }
  // Short enough that a hang fails within seconds; limits not set here keep their defaults.
  static Limits short_limits() {
    Limits limits;
    limits.connect = 2s;
    limits.headers = 5s;
    limits.body_chunk = 5s;
    return limits;
  }
  Request login_request() const {
    Request r;
    r.method = Method::Post;
    r.url = service_.base_url() + "/v1/tokens/authenticate";
    r.headers = {{"Content-Type", "application/json"}, {"User-Agent", "tarvik-desktop-app"}};
    r.body = std::string(R"({"email":"a@b.c","password":"pw"})");
    return r;
  }

  // The test framework builds a new fixture for each test, so the recorded requests start out
  // empty.
  TestService service_;
};

TEST_F(HttpExchange, ReadsStatusHeadersAndWholeBody) {
  auto http = client();
  auto request = login_request();
  auto response = http->send(request, 5s);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status(), 200);
  ASSERT_NE(response->header("content-type"), nullptr);
  // Spelled differently from the lookup above, since header names match without regard to case.
  EXPECT_EQ(*response->header("Content-Type"), "application/json");
  auto body = response->read_all();
  ASSERT_TRUE(body.has_value());
  EXPECT_THAT(*body, HasSubstr(R"("email":"a@b.c")"));
  auto recorded = service_.requests();
  ASSERT_EQ(recorded.size(), 1u);
  EXPECT_EQ(recorded[0].body, R"({"email":"a@b.c","password":"pw"})");
}

TEST_F(HttpExchange, TimeLimitsEndTheExchangeWithTheirKind) {
  struct Case {
    std::string_view name;
    ServiceFault fault;
    Limits limits;
    Failure::Kind expected;
  };
  // Each case leaves the other limit generous, so a loaded machine that is
  // slow to connect cannot end the exchange with the wrong kind.
  Limits late_headers = short_limits();
  late_headers.headers = 300ms;
  Limits stalled_body = short_limits();
  stalled_body.headers = 3s;
  // The headers arrive in time, then the 3 s stall exceeds the 300 ms allowed for a piece.
  stalled_body.body_chunk = 300ms;
  // A byte every 50 ms never waits long for a piece, but brings far less
  // than the progress rule asks.
  Limits trickling_body = short_limits();
  trickling_body.headers = 3s;
  trickling_body.body_chunk = 3s;
  // In 500 ms about 10 bytes arrive where 1024 are asked for. The 3 s allowed per piece keep the
  // idle limit from ending the body first.
  trickling_body.progress_window = 500ms;
  trickling_body.progress_min_bytes = 1024;
  const Case cases[] = {
      {"headers late", delay_headers(3s), late_headers, Failure::Kind::HeadersElapsed},
      {"body stalls", stall_body(5, 3s), stalled_body, Failure::Kind::BodyIdleElapsed},
      {"body trickles", trickle_body(50ms, 1), trickling_body, Failure::Kind::BodyTooSlow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the fault of the case before could shape this answer as well.
    service_.clear_faults();
    service_.inject(ServiceEndpoint::Login, c.fault);
    auto http = client(c.limits);
    auto request = login_request();
    // The header limit is an argument of send, so the case's own value has to be passed here.
    auto response = http->send(request, c.limits.headers);
    // Late headers fail in send, the other two cases in read_all; either way a single kind is left
    // to compare.
    std::optional<Failure> failure;
    if (!response) {
      failure = response.error();
    } else if (auto body = response->read_all(); !body) {
      failure = body.error();
    }
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->kind, c.expected);
  }
}

// A body read piece by piece keeps the progress rule too; the time the
// reader keeps a piece does not count against the sender.
TEST_F(HttpExchange, PiecesThatTrickleEndTheBodyButASlowReaderDoesNot) {
  Limits limits = short_limits();
  limits.body_chunk = 3s;
  limits.progress_window = 500ms;
  limits.progress_min_bytes = 1024;
  service_.inject(ServiceEndpoint::Login, trickle_body(50ms, 1));
  {
    auto http = client(limits);
    auto request = login_request();
    auto response = http->send(request, 5s);
    ASSERT_TRUE(response.has_value());
    std::string piece;
    // Starts as true to enter the loop. It turns false at the regular end of the body and holds an
    // error on failure, and only the error passes the assertion below.
    std::expected<bool, Failure> next = true;
    while (next && *next) next = response->next_piece(piece);
    ASSERT_FALSE(next.has_value());
    EXPECT_EQ(next.error().kind, Failure::Kind::BodyTooSlow);
  }
  // The service now answers without the trickle, so the only slowness left is the reader's own,
  // under the same limits.
  service_.clear_faults();
  auto http = client(limits);
  auto request = login_request();
  auto response = http->send(request, 5s);
  ASSERT_TRUE(response.has_value());
  std::string piece;
  std::string body;
  // If the 600 ms pause counted against the 500 ms window, the call after a small piece would end
  // with BodyTooSlow instead of bringing more or reporting the end.
  for (;;) {
    auto next = response->next_piece(piece);
    ASSERT_TRUE(next.has_value()) << static_cast<int>(next.error().kind);
    if (!*next) break;
    body += piece;
    std::this_thread::sleep_for(600ms);  // longer than the window, each time
  }
  EXPECT_THAT(body, HasSubstr(R"("email":"a@b.c")"));
}

TEST_F(HttpExchange, SlowButSteadyBodyHasNoOverallLimit) {
  // Pieces of 10 bytes 80 ms apart together take longer than the 1 s allowed per piece.
  service_.inject(ServiceEndpoint::Login, trickle_body(80ms, 10));
  // The progress window keeps its default of a minute, so that rule plays no part in this short
  // exchange.
  Limits limits = short_limits();
  limits.body_chunk = 1s;
  auto http = client(limits);
  auto request = login_request();
  auto response = http->send(request, 5s);
  ASSERT_TRUE(response.has_value());
  auto body = response->read_all();
  ASSERT_TRUE(body.has_value()) << body.error().transport.message;
  // More than 100 bytes means more than ten pieces, so the body really was spread over many waits.
  EXPECT_GT(body->size(), 100u);
}

TEST_F(HttpExchange, StreamStopsAtItsDeadlineAndAtARefusingSink) {
  service_.inject(ServiceEndpoint::Login, trickle_body(50ms, 5));
  auto http = client();
  {
    auto request = login_request();
    auto response = http->send(request, 5s);
    ASSERT_TRUE(response.has_value());
    // At 5 bytes every 50 ms only about 15 bytes have come after 150 ms, so the body is still
    // under way. The sink accepts everything and no wait nears 5 s, which leaves the deadline as
    // the one thing that can end the stream.
    auto streamed = response->stream([](auto) { return true; }, 5s,
                                     std::chrono::steady_clock::now() + 150ms);
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error().kind, Failure::Kind::BodyDeadline);
  }
  {
    auto request = login_request();
    auto response = http->send(request, 5s);
    ASSERT_TRUE(response.has_value());
    // Deadline::max() rules the deadline out, so the sink's first false ends the stream, and it is
    // reported under a kind of its own.
    auto streamed = response->stream([](auto) { return false; }, 5s, Deadline::max());
    ASSERT_FALSE(streamed.has_value());
    EXPECT_EQ(streamed.error().kind, Failure::Kind::SinkStopped);
  }
}

TEST_F(HttpExchange, BrokenOrOversizedBodyIsATransportFailure) {
  struct Case {
    std::string_view name;
    ServiceFault fault;
    std::size_t max_body;
  };
  // The first case leaves ample room, so only the cut can fail it. The second has no fault: the
  // ordinary token body is simply longer than the 16 bytes allowed.
  const Case cases[] = {
      {"cut short", truncate_body(10), 64u << 20},
      {"too large", ServiceFault{}, 16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.clear_faults();
    service_.inject(ServiceEndpoint::Login, c.fault);
    Limits limits = short_limits();
    limits.max_body_bytes = c.max_body;
    auto http = client(limits);
    auto request = login_request();
    auto response = http->send(request, 5s);
    // The headers are complete in both cases, so send succeeds and the failure shows only when the
    // body is read.
    ASSERT_TRUE(response.has_value());
    auto body = response->read_all();
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error().kind, Failure::Kind::Transport);
    EXPECT_EQ(body.error().transport.kind, util::TransportError::Kind::Body);
  }
}

TEST_F(HttpExchange, RefusedConnectionIsAConnectFailure) {
  // A port that was free a moment ago and has no listener now.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, which makes bind pick a free one; getsockname then reads back which it was.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  ::close(fd);
  Request r;
  r.url = fmt::format("http://127.0.0.1:{}/v1/spaces/", ntohs(addr.sin_port));
  auto response = client()->send(r, 5s);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().kind, Failure::Kind::Transport);
  // Transport covers other failures too, such as a broken body, so the connect phase is checked
  // separately.
  EXPECT_TRUE(response.error().transport.is_connect()) << response.error().transport.message;
}

TEST_F(HttpExchange, HeaderWithLineBreakIsRefusedBeforeSending) {
  auto request = login_request();
  // Sent as it stands, this value would end its own header line and start a second header.
  request.headers.emplace_back("X-Auth-Token", "abc\r\nX-Injected: 1");
  auto response = client()->send(request, 5s);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().transport.kind, util::TransportError::Kind::Builder);
  // The refusal has to come from the client itself, before the service sees a request.
  EXPECT_TRUE(service_.requests().empty());
}

TEST_F(HttpExchange, SequentialRequestsReuseOnePooledConnection) {
  auto http = client();
  for (int i = 0; i < 3; ++i) {
    auto request = login_request();
    auto response = http->send(request, 5s);
    ASSERT_TRUE(response.has_value());
    // The body must be read to its end first: an HTTP/1.1 connection with unread bytes cannot
    // carry the next answer.
    ASSERT_TRUE(response->read_all().has_value());
  }
  auto recorded = service_.requests();
  ASSERT_EQ(recorded.size(), 3u);
  // The client's port identifies its connection, so equal ports mean that the connection was
  // reused.
  EXPECT_EQ(recorded[0].remote_port, recorded[1].remote_port);
  EXPECT_EQ(recorded[1].remote_port, recorded[2].remote_port);
}

TEST_F(HttpExchange, ConcurrentRequestsFromManyThreadsAllComplete) {
  auto http = client();
  std::vector<std::future<bool>> results;
  for (int t = 0; t < 6; ++t) {
    // The ASSERT macros return void and cannot be used in a lambda that returns bool, so each
    // thread reports its outcome through the future.
    results.push_back(std::async(std::launch::async, [&] {
      for (int i = 0; i < 5; ++i) {
        auto request = login_request();
        auto response = http->send(request, 5s);
        if (!response || response->status() != 200 || !response->read_all()) return false;
      }
      return true;
    }));
  }
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(r.get());
  }
  // 6 threads with 5 requests each make 30, so none was lost or sent twice.
  EXPECT_EQ(service_.requests().size(), 30u);
}

// Three threads with a ThreadConnection each, all between requests at the
// same time, and a pool that keeps one idle connection: each thread still
// sends every request on a connection of its own, opened once.
TEST_F(HttpExchange, AThreadConnectionKeepsOneConnectionPerThreadBeyondThePoolLimit) {
  Limits limits = short_limits();
  limits.pool_max_idle = 1;
  auto http = client(limits);
  constexpr int kThreads = 3;
  std::barrier all_between_requests(kThreads);
  std::vector<std::future<bool>> results;
  for (int t = 0; t < kThreads; ++t) {
    results.push_back(std::async(std::launch::async, [&, t] {
      // Lives across all four requests of the thread, which is what ties them to one connection.
      ThreadConnection kept;
      // A failure is noted here rather than returned at once: a thread that left early would no
      // longer arrive at the barrier, and the others would wait forever.
      bool ok = true;
      for (int i = 0; i < 4; ++i) {
        auto request = login_request();
        request.headers.emplace_back("X-Thread", std::to_string(t));
        {
          // The inner scope ends the response before the barrier, so no thread still holds one
          // while the threads wait for each other.
          auto response = http->send(request, 5s);
          ok = ok && response && response->status() == 200 && response->read_all();
        }
        all_between_requests.arrive_and_wait();
      }
      return ok;
    }));
  }
  for (auto& r : results) {
    ASSERT_EQ(r.wait_for(30s), std::future_status::ready);
    EXPECT_TRUE(r.get());
  }
  std::map<std::string, std::set<int>> ports_of_thread;
  std::set<int> all_ports;
  for (const auto& request : service_.requests()) {
    // A request without the header would be filed under "?" and show up as an extra thread in the
    // size check.
    ports_of_thread[request.header("X-Thread").value_or("?")].insert(request.remote_port);
    all_ports.insert(request.remote_port);
  }
  ASSERT_EQ(ports_of_thread.size(), static_cast<std::size_t>(kThreads));
  for (const auto& [thread, ports] : ports_of_thread) EXPECT_EQ(ports.size(), 1u) << "thread " << thread;
  // With one port per thread, three ports in all mean that no two threads shared a connection.
  EXPECT_EQ(all_ports.size(), static_cast<std::size_t>(kThreads));
}

TEST(HttpWire, SendsHeadersInOrderAndThePathAsGiven) {
  RawHttpServer raw;
  auto http = HttpClient::create(Limits{}).value();
  Request r;
  r.method = Method::Put;
  // URL libraries commonly fold this path to /v1/b, which would differ from the path the caller
  // gave and may have signed.
  r.url = raw.base_url() + "/v1/a/../b";
  r.headers = {{"X-Auth-Token", "t"}, {"X-Timestamp", "ts"}, {"X-Auth-Signature", "s"}, {"User-Agent", "ua"}};
  r.body = std::string("xyz");
  auto response = http->send(r, 5s);
  ASSERT_TRUE(response.has_value());
  ASSERT_TRUE(response->read_all().has_value());
  auto seen = raw.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("PUT /v1/a/../b HTTP/1.1\r\n")) << seen[0];
  auto token = seen[0].find("X-Auth-Token: t\r\n");
  auto timestamp = seen[0].find("X-Timestamp: ts\r\n");
  auto signature = seen[0].find("X-Auth-Signature: s\r\n");
  auto agent = seen[0].find("User-Agent: ua\r\n");
  // Checking the last header is enough: find gives npos, the largest value, for a missing one, so
  // a missing earlier header fails its "less than" comparison.
  ASSERT_NE(agent, std::string::npos) << seen[0];
  EXPECT_LT(token, timestamp);
  EXPECT_LT(timestamp, signature);
  EXPECT_LT(signature, agent);
  // The request set neither this header nor a form content type, so nothing may add them on its
  // own because there is a body.
  EXPECT_EQ(seen[0].find("Expect:"), std::string::npos);
  EXPECT_EQ(seen[0].find("application/x-www-form-urlencoded"), std::string::npos);
  EXPECT_TRUE(seen[0].ends_with("\r\n\r\nxyz"));
}

TEST(HttpWire, RedirectIsReturnedNotFollowed) {
  RawHttpServer raw("HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  auto http = HttpClient::create(Limits{}).value();
  Request r;
  r.url = raw.base_url() + "/v1/spaces/";
  auto response = http->send(r, 5s);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status(), 302);
  EXPECT_THAT(response->read_all(), HasValue(std::string()));
  // The Location is relative, so following it would have brought a second request to this same
  // server.
  EXPECT_EQ(raw.requests().size(), 1u);
}

TEST(ReasonPhrase, KnownAndUnknownStatuses) {
  EXPECT_EQ(reason_phrase(404), "Not Found");
  EXPECT_EQ(reason_phrase(201), "Created");
  EXPECT_EQ(reason_phrase(599), "<unknown status code>");
}

}  // namespace
}  // namespace tarvik::client::http
