// The handler object wired to fakes and small real pieces, for the handler
// tests: a real application database in a temporary folder, the fake
// keychain and service client, and channels the test reads itself (status
// changes, sync-now signals) and a status watch it publishes on.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "comm/impl.hpp"
#include "db.hpp"
#include "support/fake_api_client.hpp"
#include "support/fake_keychain.hpp"
#include "support/temp_dir.hpp"
#include "token.hpp"
#include "util/sqlite.hpp"

namespace tarvik::comm::testing {

inline constexpr std::string_view kAccount = "tester-token";

// "Paused(true)", "SetConflicts(2)", ...: status changes in a form tests compare.
inline std::string describe(const status::ServiceStatusChanges& change) {
  using C = status::ServiceStatusChanges;
  return std::visit(errors::detail::Overloaded{
                        [](const C::Paused& v) { return fmt::format("Paused({})", v.value); },
                        [](const C::InProgress& v) { return fmt::format("InProgress({})", v.value); },
                        [](const C::Message& v) { return fmt::format("Message({})", v.value); },
                        [](const C::ResetErrors&) { return std::string("ResetErrors"); },
                        [](const C::AddErrors& v) { return fmt::format("AddErrors({})", v.count.value_or(1)); },
                        [](const C::LoggedIn& v) { return fmt::format("LoggedIn({})", v.value); },
                        [](const C::MfaRequired& v) { return fmt::format("MfaRequired({})", v.value); },
                        [](const C::AddConflicts& v) { return fmt::format("AddConflicts({})", v.count); },
                        [](const C::SetConflicts& v) { return fmt::format("SetConflicts({})", v.count); },
                        [](const C::PendingOperations& v) { return fmt::format("PendingOperations({})", v.count); },
                    },
                    change.variant());
}

// The status of a failed call as "code: message", for table comparisons.
inline std::string status_text(const Status& s) { return fmt::format("{}: {}", static_cast<int>(s.code), s.message); }

template <typename T>
std::string result_text(const std::expected<T, Status>& r) {
  return r ? std::string("OK") : status_text(r.error());
}

class HandlerFixture : public ::testing::Test {
 protected:
  HandlerFixture() : db_(dir_.str()) {
    auto [changes_tx, changes_rx] = util::channel<status::ServiceStatusChanges>(32);
    auto [sync_tx, sync_rx] = util::channel<bool>(1);
    auto [watch_tx, watch_rx] = util::watch<status::ServiceStatus>(status::ServiceStatus{});
    changes_rx_.emplace(std::move(changes_rx));
    sync_now_rx_.emplace(std::move(sync_rx));
    status_watch_.emplace(std::move(watch_tx));
    Collaborators c{db_,
                    status::ServiceStatusUpdater(std::move(changes_tx)),
                    std::move(watch_rx),
                    std::move(sync_tx),
                    [this](std::optional<types::Token> token)
                        -> client::ApiResult<std::shared_ptr<const client::ApiClientTrait>> {
                      client_tokens_.push_back(std::move(token));
                      return std::shared_ptr<const client::ApiClientTrait>(client_);
                    },
                    &keychain_,
                    std::string(kAccount)};
    c.sync_state = &sync_;
    c.change_flags = &flags_;
    c.request_db = [this]() -> std::unique_ptr<db::DBTrait> {
      if (request_db_) return request_db_();
      return std::make_unique<db::DB>(db_);
    };
    auto made = ServiceCommImpl::create(std::move(c));
    if (!made) {
      ADD_FAILURE() << made.error().debug();
      return;
    }
    impl_ = std::move(made).value();
  }

  // The status changes sent since the last call, in order.
  std::vector<std::string> changes() {
    std::vector<std::string> out;
    while (auto c = changes_rx_->try_recv()) out.push_back(describe(*c));
    return out;
  }
  // The sync-now signals waiting in the channel (at most one).
  std::vector<bool> sync_now_signals() {
    std::vector<bool> out;
    while (auto s = sync_now_rx_->try_recv()) out.push_back(*s);
    return out;
  }

  void exec(const std::string& path, const std::string& sql) {
    auto c = util::sqlite::Connection::open(path);
    ASSERT_TRUE(c.has_value()) << c.error().debug();
    auto r = c->execute_batch(sql);
    ASSERT_TRUE(r.has_value()) << sql << ": " << r.error().debug();
  }
  void exec_app(const std::string& sql) { exec(impl_->app_db_path(), sql); }
  // Lists the space in the application database and prepares its database.
  std::string add_space(const std::string& id, const std::string& name) {
    exec_app(fmt::format("INSERT INTO spaces VALUES ('{}', '{}', '{}')", id, name, name.substr(0, 1)));
    auto path = db::DB(dir_.str()).space(id);
    EXPECT_TRUE(path.has_value());
    return path.value_or("");
  }
  // The token stored under the test account, if any.
  std::optional<token::Token> stored_token() {
    auto text = keychain_.stored(std::string(token::kService), std::string(kAccount));
    if (!text) return std::nullopt;
    auto t = token::Token::from_json(*text);
    EXPECT_TRUE(t.has_value());
    return t ? std::optional(*t) : std::nullopt;
  }
  void store_token(bool mfa_required, bool mfa_provided) {
    token::Token t;
    t.id = "tok-1";
    t.secret = util::Secret::from_text("token-secret-bytes");
    t.generated = "2025-03-01T09:00:00+00:00";
    t.email = "user@example.com";
    t.mfaRequired = mfa_required;
    t.mfaProvided = mfa_provided;
    ASSERT_TRUE(token::Token::set(keychain_, kAccount, t).has_value());
  }

  ::tarvik::testing::TempDir dir_;
  db::DB db_;
  change_state::ChangeStateCell flags_;
  state::SyncCell sync_{flags_};
  ::tarvik::testing::FakeKeychain keychain_;
  std::shared_ptr<::tarvik::testing::FakeApiClient> client_ = std::make_shared<::tarvik::testing::FakeApiClient>();
  std::vector<std::optional<types::Token>> client_tokens_;
  // The database-file manager conflict resolution uses; a copy of db_ when empty.
  std::function<std::unique_ptr<db::DBTrait>()> request_db_;
  std::optional<util::Receiver<status::ServiceStatusChanges>> changes_rx_;
  std::optional<util::Receiver<bool>> sync_now_rx_;
  std::optional<util::WatchSender<status::ServiceStatus>> status_watch_;
  std::unique_ptr<ServiceCommImpl> impl_;
};

}  // namespace tarvik::comm::testing
