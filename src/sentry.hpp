// Crash reporting: a small client of the Sentry envelope protocol.
//
// The `sync-service` mode calls sentry::init() first thing and keeps the
// returned Guard until the process ends. While a client is active, reports
// (capture_message, capture_error) become Sentry events that carry the
// release ("tarvik-helper@2.5.3"), the environment, the scope tags
// "computerName" and "sync-service", and the user of the token last read from
// the store (the token store calls set_sentry_user). Without an active client
// (before init, after the guard is gone, and in every other subcommand)
// reports and scope changes are accepted and dropped.
//
// Events are queued (bounded; a full queue drops the event, a report never
// waits for the network) and sent by the client's own thread over libcurl,
// proxies from the usual environment variables. flush() waits, up to a time
// limit, until the queue is empty. Dropping the Guard unbinds the client and
// sends what is pending within the shutdown limit. A failing endpoint never
// affects the caller: what cannot be sent is dropped.
//
// The endpoint (DSN) is the build setting TARVIK_SENTRY_DSN; empty means no
// crash reporting at all. ENVIRONMENT names the environment ("development"
// when unset or not UTF-8); NOSENTRY set to any UTF-8 value, even empty, sets
// the sample rate to 0: the client runs and keeps its scope but sends nothing.
//
// No secret reaches a report: the user carries the token's id, e-mail and
// "generated" text only, and reports are built from display texts, which
// never hold secrets.
//
// Thread-safety: every function may be called from any thread. The client's
// scope (tags, user) is one process-wide scope behind a mutex; its queue is
// the bounded channel of util/channel.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.hpp"

namespace tarvik::sentry {

// "tarvik-helper@2.5.3".
const std::string& release();

// The value of the "sync-service" tag: a fixed marker of this implementation.
inline constexpr std::string_view kImplementationMarker = "cp23";

// The parts of a DSN: {scheme}://{public_key}[:{secret}]@{host}[:{port}]/{path}{project_id}.
struct Dsn {
  std::string scheme;  // "https" (or "http", for a local receiver)
  std::string public_key;
  std::string host;
  std::optional<std::uint16_t> port;
  std::string path;  // "" or "some/prefix/"
  std::string project_id;

  // Nullopt for a text that is no DSN.
  static std::optional<Dsn> parse(std::string_view text);
  // Where envelopes go: {scheme}://{host}[:{port}]/{path}api/{project_id}/envelope/.
  std::string envelope_url() const;
};

enum class Level : std::uint8_t { Debug, Info, Warning, Error, Fatal };

struct User {
  std::string id;
  std::string email;
  std::map<std::string, std::string> other;  // extra fields, e.g. lastGeneratedSecretTime

  friend bool operator==(const User&, const User&) = default;
};

struct Options {
  Dsn dsn;
  std::string release;
  std::string environment = "development";
  double sample_rate = 1.0;
  std::size_t queue_capacity = 64;
  // How long dropping the client waits for pending events.
  std::chrono::milliseconds shutdown_timeout{2000};
  // Time limit of one HTTP request to the endpoint.
  std::chrono::milliseconds request_timeout{10000};
};

// Environment and sample rate from ENVIRONMENT and NOSENTRY, read through
// `lookup` (nullopt: unset). Values that are not UTF-8 count as unset.
struct EnvSettings {
  std::string environment;
  double sample_rate = 1.0;
};
EnvSettings settings_from_env(const std::function<std::optional<std::string>(const char*)>& lookup);

// One exception of an error event: the innermost cause comes first.
struct ExceptionValue {
  std::string type;
  std::string value;
};

class Client {
 public:
  // Starts the sender thread.
  explicit Client(Options options);
  // Sends what is pending within the shutdown limit, then stops the thread.
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Options& options() const { return options_; }

  void set_tag(std::string key, std::string value);
  void set_user(std::optional<User> user);
  std::map<std::string, std::string> tags() const;
  std::optional<User> user() const;

  // Queues an event (dropped when sampled out or the queue is full).
  void capture_message(std::string_view message, Level level,
                       const std::map<std::string, std::string>& extra = {});
  void capture_exception(std::vector<ExceptionValue> chain, Level level);

  // Waits until every queued event has been sent or given up on; false when
  // `timeout` passed first.
  bool flush(std::chrono::milliseconds timeout);

 private:
  struct Impl;
  Options options_;
  std::unique_ptr<Impl> impl_;
};

// Keeps crash reporting on; dropping it unbinds and closes the client.
class Guard {
 public:
  Guard() = default;
  explicit Guard(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  Guard(Guard&&) noexcept = default;
  Guard& operator=(Guard&&) noexcept;
  ~Guard();

  // Null when crash reporting is off (empty DSN).
  Client* client() const { return client_.get(); }
  // flush() of the client; true when there is none.
  bool flush(std::chrono::milliseconds timeout) const;

 private:
  std::shared_ptr<Client> client_;
};

// Starts crash reporting for the `sync-service` mode: options from the build
// setting and the environment, the client bound as the process-wide one, and
// the tags "computerName" (host name, "unknown" when unreadable) and
// "sync-service" set. An empty DSN gives a guard without client; a DSN that
// does not parse is a build fault: the process stops with "invalid value for
// DSN".
Guard init();
// The same with explicit options (tests, or a caller with its own endpoint).
Guard init(Options options);

// The host name with invalid UTF-8 replaced; "unknown" when unreadable.
std::string computer_name();

// Replaces the user of the active client's scope (nullopt removes it); does
// nothing without an active client.
void set_sentry_user(std::optional<User> user);

// Reports through the active client; nothing without one.
void capture_message(std::string_view message, Level level,
                     const std::map<std::string, std::string>& extra = {});

// An error event made from an error and the chain of errors it wraps.
template <util::Displayable E>
void capture_error(const E& error, Level level = Level::Error);

namespace detail {
std::shared_ptr<Client> active_client();
std::string type_name_of(std::string_view debug_text);
}  // namespace detail

template <util::Displayable E>
void capture_error(const E& error, Level level) {
  auto client = detail::active_client();
  if (!client) return;
  std::vector<ExceptionValue> chain;
  if constexpr (requires { error.cause_texts(); }) {
    auto causes = error.cause_texts();
    for (auto it = causes.rbegin(); it != causes.rend(); ++it) chain.push_back({"Error", *it});
  }
  chain.push_back({detail::type_name_of(error.debug()), error.display()});
  client->capture_exception(std::move(chain), level);
}

}  // namespace tarvik::sentry
