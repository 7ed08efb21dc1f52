/*
 * Checks how the starting ServiceStatus is built from stored data: the pause property in the
 * database and the token in the keychain. Each test gets its own temporary directory and fake
 * keychain, prepares the stores and calls ServiceStatus::initialize. A token that cannot be read
 * means logged out, while a database that cannot be read makes the call fail.
 */
#include <gtest/gtest.h>

#include "dal/tarvik.hpp"
#include "db.hpp"
#include "status/mod.hpp"
#include "support/fake_keychain.hpp"
#include "support/temp_dir.hpp"
#include "token.hpp"

namespace tarvik::status {
namespace {

class StatusInitializeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Used only to obtain the path of the app database, which the tests then pass to initialize.
    db::DB db(dir_.str());
    auto app = db.tarvik_app();
    ASSERT_TRUE(app.has_value()) << app.error().debug();
    path_ = *app;
  }
  void set_paused(std::string_view value) {
    auto connection = dal::TarvikDB::open(path_);
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(dal::TarvikDB::set_property(*connection, dal::kSyncPaused, value).has_value());
  }
  void store_token(bool mfa_required, bool mfa_provided) {
    token::Token t{"tok", util::Secret::from_text("s"), "2025-03-01T09:00:00+00:00", "ann@example.com",
                   mfa_required, mfa_provided};
    ASSERT_TRUE(token::Token::set(keychain_, token::get_account(), t).has_value());
  }

  testing::TempDir dir_;
  std::string path_;
  testing::FakeKeychain keychain_;
};

// A second factor is pending only when it is required and not yet provided.
TEST_F(StatusInitializeTest, LoginAndSecondFactorFollowTheStoredToken) {
  struct Case {
    std::string_view name;
    std::optional<std::pair<bool, bool>> token;  // (mfaRequired, mfaProvided)
    bool logged_in;
    bool mfa_pending;
  };
  const Case cases[] = {
      {"no token", std::nullopt, false, false},
      {"second factor still due", std::pair{true, false}, true, true},
      {"second factor given", std::pair{true, true}, true, false},
      {"no second factor needed", std::pair{false, false}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (void)keychain_.remove(token::kService, token::get_account());
    if (c.token) store_token(c.token->first, c.token->second);
    auto status = ServiceStatus::initialize(path_, keychain_);
    ASSERT_TRUE(status.has_value()) << status.error().debug();
    // Counts, message and progress start empty whatever the token says.
    EXPECT_EQ(*status, (ServiceStatus{c.logged_in, c.mfa_pending, false, false, "", 0, 0, 0}));
  }
}

// The comparison is case-sensitive: "TRUE" leaves the service unpaused.
TEST_F(StatusInitializeTest, PausedOnlyWhenThePropertyIsExactlyTrue) {
  for (auto [value, paused] : {std::pair{"true", true}, std::pair{"TRUE", false}, std::pair{"false", false}}) {
    SCOPED_TRACE(value);
    set_paused(value);
    auto status = ServiceStatus::initialize(path_, keychain_);
    ASSERT_TRUE(status.has_value()) << status.error().debug();
    EXPECT_EQ(status->paused, paused);
  }
}

TEST_F(StatusInitializeTest, UnreadableTokenCountsAsLoggedOut) {
  keychain_.put("tarvik-app", token::get_account(), "not a token");
  auto bad_data = ServiceStatus::initialize(path_, keychain_);
  ASSERT_TRUE(bad_data.has_value());
  EXPECT_FALSE(bad_data->logged_in);

  // A valid token is stored first, so the logged-out result must come from the failing keychain
  // and not from an absent token. This token has its second factor due, yet mfa_pending must be
  // false as well.
  store_token(true, false);
  keychain_.fail_next(platform::KeychainErrors::NoStorageAccess{"no bus"});
  auto no_keychain = ServiceStatus::initialize(path_, keychain_);
  ASSERT_TRUE(no_keychain.has_value());
  EXPECT_FALSE(no_keychain->logged_in);
  EXPECT_FALSE(no_keychain->mfa_pending);
}

TEST_F(StatusInitializeTest, DatabaseFailureIsAnError) {
  // The file exists and can be read, so the failure comes from its content.
  dir_.write_file("not-a-database", "plain text, not SQLite");
  auto status = ServiceStatus::initialize(dir_.at("not-a-database"), keychain_);
  EXPECT_FALSE(status.has_value());
}

}  // namespace
}  // namespace tarvik::status
