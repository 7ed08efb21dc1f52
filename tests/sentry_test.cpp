#include "sentry.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "errors/change_state.hpp"
#include "errors/sync_state.hpp"
#include "support/fake_keychain.hpp"
#include "token.hpp"

namespace tarvik::sentry {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using json = nlohmann::json;

constexpr auto kDeadline = 10s;
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// A loopback Sentry endpoint that keeps every envelope it receives. It can
// hold requests back until released, to stand in for a slow endpoint.
class Receiver {
 public:
  Receiver() {
    server_.Post("/api/42/envelope/", [this](const httplib::Request& req, httplib::Response& res) {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, kDeadline, [&] { return !hold_; });
      bodies_.push_back(req.body);
      auth_.push_back(req.get_header_value("X-Sentry-Auth"));
      content_types_.push_back(req.get_header_value("Content-Type"));
      res.set_content("{}", "application/json");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    // stop() does nothing until the server runs: wait for it, with a limit.
    auto deadline = std::chrono::steady_clock::now() + kDeadline;
    while (!server_.is_running()) {
      if (std::chrono::steady_clock::now() > deadline) {
        ADD_FAILURE() << "the loopback receiver did not start";
        std::abort();
      }
      std::this_thread::sleep_for(1ms);
    }
  }
  ~Receiver() {
    release();
    server_.stop();
  }

  Dsn dsn() const { return *Dsn::parse(fmt::format("http://{}@127.0.0.1:{}/42", kKey, port_)); }
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      hold_ = false;
    }
    cv_.notify_all();
  }
  std::vector<std::string> bodies() const {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  std::vector<std::string> auth() const {
    std::lock_guard lock(mu_);
    return auth_;
  }
  std::vector<std::string> content_types() const {
    std::lock_guard lock(mu_);
    return content_types_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::jthread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;                        // guarded by mu_
  std::vector<std::string> bodies_;          // guarded by mu_
  std::vector<std::string> auth_;            // guarded by mu_
  std::vector<std::string> content_types_;  // guarded by mu_
};

struct Envelope {
  json header;
  json item;
  json event;
  std::string payload;
};

Envelope parse_envelope(const std::string& body) {
  auto first = body.find('\n');
  auto second = body.find('\n', first + 1);
  Envelope e;
  e.header = json::parse(body.substr(0, first));
  e.item = json::parse(body.substr(first + 1, second - first - 1));
  e.payload = body.substr(second + 1);
  if (!e.payload.empty() && e.payload.back() == '\n') e.payload.pop_back();
  e.event = json::parse(e.payload);
  return e;
}

Options options_for(const Receiver& receiver) {
  Options o;
  o.dsn = receiver.dsn();
  o.release = release();
  o.environment = "staging";
  o.request_timeout = kDeadline;
  return o;
}

token::Token secret_token() {
  return token::Token{"tok-7", util::Secret(std::vector<std::uint8_t>{211, 223, 197, 181}),
                      "2025-03-01T09:15:02+00:00", "ann@example.com", false, false};
}

// What a report may know of secret_token(): never its secret.
User secret_token_user() {
  return User{"tok-7", "ann@example.com", {{"lastGeneratedSecretTime", "2025-03-01T09:15:02+00:00"}}};
}

TEST(Sentry, EventCarriesReleaseEnvironmentTagsUserAndExtraButNoSecret) {
  Receiver receiver;
  auto guard = init(options_for(receiver));
  set_sentry_user(secret_token_user());
  capture_message("tarvik upload skipped due to parent missing", Level::Warning,
                  {{"fullPath", "/home/u/tarvik/S/G/a.txt"}, {"parentPath", "/home/u/tarvik/S/G"}});
  ASSERT_TRUE(guard.flush(kDeadline));

  auto bodies = receiver.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  auto e = parse_envelope(bodies[0]);
  EXPECT_EQ(e.header["event_id"], e.event["event_id"]);
  EXPECT_EQ(e.item["type"], "event");
  EXPECT_EQ(e.item["length"], e.payload.size());

  EXPECT_EQ(e.event["release"], "tarvik-helper@2.5.3");
  EXPECT_EQ(e.event["environment"], "staging");
  EXPECT_EQ(e.event["level"], "warning");
  EXPECT_EQ(e.event["message"]["formatted"], "tarvik upload skipped due to parent missing");
  EXPECT_EQ(e.event["extra"], (json{{"fullPath", "/home/u/tarvik/S/G/a.txt"}, {"parentPath", "/home/u/tarvik/S/G"}}));
  EXPECT_EQ(e.event["tags"], (json{{"computerName", computer_name()}, {"sync-service", "cp23"}}));
  EXPECT_EQ(e.event["user"], (json{{"id", "tok-7"},
                                   {"email", "ann@example.com"},
                                   {"lastGeneratedSecretTime", "2025-03-01T09:15:02+00:00"}}));
  // The secret {211,223,197,181} in any of its written forms.
  for (std::string_view form : {"211,223,197,181", "d3dfc5b5", "\xd3\xdf\xc5\xb5"}) {
    EXPECT_THAT(bodies[0], Not(HasSubstr(std::string(form)))) << "the token's secret reached the report";
  }
  EXPECT_THAT(bodies[0], Not(HasSubstr("secret\"")));

  ASSERT_EQ(receiver.auth().size(), 1u);
  EXPECT_THAT(receiver.auth()[0], HasSubstr(fmt::format("sentry_key={}", kKey)));
  EXPECT_THAT(receiver.auth()[0], HasSubstr("sentry_version=7"));
  EXPECT_EQ(receiver.content_types()[0], "application/x-sentry-envelope");
}

TEST(Sentry, ErrorEventListsTheChainInnermostFirst) {
  Receiver receiver;
  auto guard = init(options_for(receiver));
  errors::SyncStateErrors error = errors::ChangeStateErrors(errors::ChangeStateErrors::MutexLockError{});
  capture_error(error);
  ASSERT_TRUE(guard.flush(kDeadline));

  auto bodies = receiver.bodies();
  ASSERT_EQ(bodies.size(), 1u);
  auto e = parse_envelope(bodies[0]);
  EXPECT_EQ(e.event["level"], "error");
  auto values = e.event["exception"]["values"];
  // The wrapped ChangeStateErrors is the one cause (its MutexLockError has none).
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["value"], "mutex lock error");
  EXPECT_EQ(values[1]["type"], "ChangeStateError");
  EXPECT_EQ(values[1]["value"], "change state error mutex lock error");
}

TEST(Sentry, SampleRateZeroSendsNothingButKeepsTheScope) {
  Receiver receiver;
  auto options = options_for(receiver);
  options.sample_rate = 0.0;
  auto guard = init(std::move(options));
  ASSERT_NE(guard.client(), nullptr);
  EXPECT_EQ(guard.client()->tags().at("sync-service"), "cp23");
  EXPECT_EQ(guard.client()->tags().at("computerName"), computer_name());

  capture_message("thread panic: boom", Level::Fatal);
  ASSERT_TRUE(guard.flush(kDeadline));
  EXPECT_TRUE(receiver.bodies().empty());
}

TEST(Sentry, FlushGivesUpAtItsLimitWhileTheEndpointStalls) {
  Receiver receiver;
  receiver.hold();
  auto options = options_for(receiver);
  options.queue_capacity = 2;
  auto guard = init(std::move(options));
  for (int i = 0; i < 6; ++i) capture_message(fmt::format("event {}", i), Level::Error);
  EXPECT_FALSE(guard.flush(50ms)) << "flush must not wait for a stalled endpoint";

  receiver.release();
  ASSERT_TRUE(guard.flush(kDeadline));
  // One in flight and two queued at most; the rest were dropped, not waited for.
  auto count = receiver.bodies().size();
  EXPECT_GE(count, 1u);
  EXPECT_LE(count, 3u);
}

TEST(Sentry, UnreachableEndpointDoesNotHoldTheCallerBack) {
  std::optional<Dsn> dsn;
  {
    Receiver gone;  // a port that nobody listens on once it is stopped
    dsn = gone.dsn();
  }
  Options options;
  options.dsn = *dsn;
  options.release = release();
  auto guard = init(std::move(options));
  capture_message("lost", Level::Error);
  EXPECT_TRUE(guard.flush(kDeadline)) << "a failed send counts as handled";
}

TEST(Sentry, TokenReadsKeepTheUserInStep) {
  Receiver receiver;
  auto guard = init(options_for(receiver));
  testing::FakeKeychain keychain;
  ASSERT_TRUE(token::Token::set(keychain, "ann-token", secret_token()));

  ASSERT_TRUE(token::Token::get(keychain, "ann-token"));
  EXPECT_EQ(guard.client()->user(), secret_token_user());

  // Data that is no token leaves the user as it was.
  keychain.put("tarvik-app", "ann-token", "{}");
  EXPECT_FALSE(token::Token::get(keychain, "ann-token"));
  EXPECT_EQ(guard.client()->user(), secret_token_user());

  // No token, or a failing keychain, clears it.
  ASSERT_TRUE(token::Token::remove(keychain, "ann-token"));
  ASSERT_TRUE(token::Token::get(keychain, "ann-token"));
  EXPECT_EQ(guard.client()->user(), std::nullopt);

  set_sentry_user(secret_token_user());
  keychain.fail_next(platform::KeychainErrors::NoStorageAccess{"no bus"});
  EXPECT_FALSE(token::Token::get(keychain, "ann-token"));
  EXPECT_EQ(guard.client()->user(), std::nullopt);

  // A key the keychain refuses before any read leaves the user as it was.
  set_sentry_user(secret_token_user());
  keychain.fail_next(platform::KeychainErrors::Invalid{"empty or malformed account"});
  EXPECT_FALSE(token::Token::get(keychain, ""));
  EXPECT_EQ(guard.client()->user(), secret_token_user());
}

TEST(Sentry, WithoutAnActiveClientReportsAreDropped) {
  Receiver receiver;
  {
    auto guard = init(options_for(receiver));
  }  // unbound and closed
  set_sentry_user(secret_token_user());
  capture_message("dropped", Level::Error);
  capture_error(util::GeneralError("dropped"));
  EXPECT_EQ(detail::active_client(), nullptr);
  EXPECT_TRUE(receiver.bodies().empty());
  EXPECT_TRUE(Guard().flush(1ms));
}

TEST(SentrySettings, EnvironmentAndSampleRateFromTheEnvironment) {
  struct Case {
    std::string_view name;
    std::optional<std::string> environment;
    std::optional<std::string> nosentry;
    std::string_view expected_environment;
    double expected_rate;
  };
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, "development", 1.0},
      {"environment set", "production", std::nullopt, "production", 1.0},
      {"empty environment", "", std::nullopt, "", 1.0},
      {"environment not UTF-8", "\xff\xfe", std::nullopt, "development", 1.0},
      {"NOSENTRY empty", std::nullopt, "", "development", 0.0},
      {"NOSENTRY any text", std::nullopt, "0", "development", 0.0},
      {"NOSENTRY not UTF-8", std::nullopt, "\xff", "development", 1.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings_from_env([&](const char* name) -> std::optional<std::string> {
      if (std::string_view(name) == "ENVIRONMENT") return c.environment;
      if (std::string_view(name) == "NOSENTRY") return c.nosentry;
      return std::nullopt;
    });
    EXPECT_EQ(s.environment, c.expected_environment);
    EXPECT_EQ(s.sample_rate, c.expected_rate);
  }
}

TEST(SentryDsn, ParsesTheEndpointAndRejectsMalformedValues) {
  struct Case {
    std::string_view text;
    std::optional<std::string_view> url;  // nullopt: rejected
  };
  const Case cases[] = {
      {"https://0123456789abcdef0123456789abcdef@o1.ingest.sentry.io/4505",
       "https://o1.ingest.sentry.io/api/4505/envelope/"},
      {"http://key@127.0.0.1:9000/42", "http://127.0.0.1:9000/api/42/envelope/"},
      {"https://key:oldsecret@host/prefix/path/7", "https://host/prefix/path/api/7/envelope/"},
      {"https://key@host/7/", "https://host/api/7/envelope/"},
      {"", std::nullopt},
      {"ftp://key@host/7", std::nullopt},
      {"https://host/7", std::nullopt},
      {"https://@host/7", std::nullopt},
      {"https://key@host", std::nullopt},
      {"https://key@host/", std::nullopt},
      {"https://key@host:99999/7", std::nullopt},
      {"https://key@ho st/7", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto dsn = Dsn::parse(c.text);
    ASSERT_EQ(dsn.has_value(), c.url.has_value());
    if (dsn) {
      EXPECT_EQ(dsn->envelope_url(), *c.url);
    }
  }
}

TEST(SentryDsn, TheBuiltInSettingIsEmptyOrValid) {
  std::string_view built_in = TARVIK_SENTRY_DSN;
  if (built_in.empty()) {
    EXPECT_EQ(init().client(), nullptr) << "an empty setting means no crash reports";
  } else {
    EXPECT_TRUE(Dsn::parse(built_in).has_value()) << "invalid value for DSN";
  }
}

}  // namespace
}  // namespace tarvik::sentry
