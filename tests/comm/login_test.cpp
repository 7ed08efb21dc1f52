/*
 * Calls the login and second-factor operations of the handler directly, with a scripted client and
 * a keychain that can be told to fail. The effects checked are the status text, the stored token,
 * the published changes and the sync signals. A test sets on_login or on_submit_mfa_code first,
 * seeds a token with store_token where the operation needs one, and then calls login() or
 * send_code(). Order matters in the failure tests: fail_next has to be armed just before the
 * keychain access that is meant to fail.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comm/handler_fixture.hpp"
#include "logging.hpp"

namespace tarvik::comm::testing {
namespace {

using client::ApiErrors;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

// Both texts are unusual enough for the last test to search status texts and log output for them.
constexpr std::string_view kPassword = "hunter2-password";
constexpr std::string_view kCode = "918273";

// What the service answers to a successful login. Its id differs from "tok-1", the id of a token
// seeded by store_token, so a test can tell which of the two is stored.
types::Token service_token(bool mfa_required) {
  types::Token t;
  t.id = "tok-new";
  t.secret = util::Secret::from_text("fresh-secret");
  t.generated = util::UtcTime::from_unix(1740819600).value();
  t.email = "user@example.com";
  t.mfaRequired = mfa_required;
  return t;
}

// Only the kind decides the answer: the tables expect "9: ENETUNREACH", and the one for refused
// codes compares the whole text, so the message given here must not leak into it.
ApiErrors connect_failure() {
  return util::TransportError{util::TransportError::Kind::Connect, "Could not resolve host: api.example"};
}

class LoginTest : public HandlerFixture {
 protected:
  Unary<api::LoginResponse> login() {
    api::LoginRequest r;
    r.set_username("user@example.com");
    r.set_password(std::string(kPassword));
    return impl_->login(r);
  }
  Unary<api::SendMfaCodeResponse> send_code() {
    api::SendMfaCodeRequest r;
    r.set_mfa_code(std::string(kCode));
    return impl_->send_mfa_code(r);
  }
};

TEST_F(LoginTest, RefusedLoginsMapToTheirStatusesAndChangeNothing) {
  struct Case {
    std::string name;
    ApiErrors error;
    std::string expected;
  };
  // The number before the colon is the gRPC status code: 7 is PERMISSION_DENIED, 9
  // FAILED_PRECONDITION, 13 INTERNAL. The texts are compared as prefixes, which is why the
  // JsonError entry can stop at its opening bracket.
  const Case cases[] = {
      {"wrong password", ApiErrors::LoginError{401}, "7: invalid-credentials"},
      {"no cellphone", ApiErrors::LoginError{403}, "7: sms-required-cellphone-missing"},
      {"server error", ApiErrors::LoginError{500}, "13: 500 Internal Server Error"},
      {"unknown status", ApiErrors::LoginError{599}, "13: 599 <unknown status code>"},
      {"no status", ApiErrors::LoginError{}, "13: unknown error"},
      {"unreachable", connect_failure(), "9: ENETUNREACH"},
      {"other transport", util::TransportError{util::TransportError::Kind::Protocol, "stream reset"},
       "13: stream reset"},
      {"unreadable body", util::JsonError{"missing field `id`", 1, 2}, "13: API error: JsonError("},
  };
  // With a token already stored, the comparison in the loop shows that a refused login neither
  // replaces nor deletes it.
  store_token(false, false);
  auto before = stored_token();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    client_->on_login = [&](std::string_view, const util::Secret&) -> client::ApiResult<types::Token> {
      return std::unexpected(c.error);
    };
    EXPECT_THAT(result_text(login()), ::testing::StartsWith(c.expected));
    EXPECT_EQ(stored_token(), before);
    EXPECT_THAT(changes(), IsEmpty());
    EXPECT_THAT(sync_now_signals(), IsEmpty());
  }
}

TEST_F(LoginTest, ALoginThatNeedsASecondFactorStoresTheTokenAndStartsNoSync) {
  client_->on_login = [](std::string_view email, const util::Secret& password) -> client::ApiResult<types::Token> {
    EXPECT_EQ(email, "user@example.com");
    EXPECT_EQ(password.expose_text(), kPassword);
    return service_token(true);
  };
  auto r = login();
  ASSERT_TRUE(r.has_value()) << result_text(r);
  EXPECT_TRUE(r->mfa_required());
  ASSERT_TRUE(stored_token().has_value());
  EXPECT_EQ(stored_token()->id, "tok-new");
  EXPECT_TRUE(stored_token()->mfaRequired);
  // ElementsAre also checks the order: the login is published before the second-factor state.
  EXPECT_THAT(changes(), ElementsAre("LoggedIn(true)", "MfaRequired(true)"));
  EXPECT_THAT(sync_now_signals(), IsEmpty());
  ASSERT_EQ(client_tokens_.size(), 1u);
  EXPECT_FALSE(client_tokens_[0].has_value());  // the login is unsigned
}

TEST_F(LoginTest, ALoginWithoutSecondFactorStartsASync) {
  client_->on_login = [](std::string_view, const util::Secret&) -> client::ApiResult<types::Token> {
    return service_token(false);
  };
  auto r = login();
  ASSERT_TRUE(r.has_value()) << result_text(r);
  EXPECT_FALSE(r->mfa_required());
  EXPECT_THAT(changes(), ElementsAre("LoggedIn(true)", "MfaRequired(false)"));
  // Exactly one signal, sent without waiting for a second factor because the token requires none.
  EXPECT_THAT(sync_now_signals(), ElementsAre(true));
}

TEST_F(LoginTest, ATokenTheKeychainRefusesFailsTheLoginBeforeAnythingIsPublished) {
  client_->on_login = [](std::string_view, const util::Secret&) -> client::ApiResult<types::Token> {
    return service_token(false);
  };
  // The failure must meet the write of the new token. If login() came to access the keychain
  // earlier, that access would fail instead and the "failed to store token: " prefix would no
  // longer match.
  keychain_.fail_next(platform::KeychainErrors::PlatformFailure{"collection is locked"});
  auto r = login();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, StatusCode::INTERNAL);
  EXPECT_THAT(r.error().message, ::testing::StartsWith("failed to store token: "));
  EXPECT_THAT(r.error().message, HasSubstr("collection is locked"));
  EXPECT_EQ(stored_token(), std::nullopt);
  EXPECT_THAT(changes(), IsEmpty());
  EXPECT_THAT(sync_now_signals(), IsEmpty());
}

TEST_F(LoginTest, AGoneSyncLoopFailsTheLoginAfterTheTokenIsStored) {
  client_->on_login = [](std::string_view, const util::Secret&) -> client::ApiResult<types::Token> {
    return service_token(false);
  };
  // With the receiver closed, sending the sync signal fails. That step comes after storing, and
  // the token is not rolled back.
  sync_now_rx_->close();
  EXPECT_EQ(result_text(login()), "13: failed to initiate sync: SendError { .. }");
  EXPECT_TRUE(stored_token().has_value());
}

TEST_F(LoginTest, SendMfaCodeWithoutATokenPublishesLoggedOut) {
  EXPECT_EQ(result_text(send_code()), "16: token missing");
  EXPECT_THAT(changes(), ElementsAre("LoggedIn(false)"));
  EXPECT_EQ(client_->count("submit_mfa_code"), 0u);
}

TEST_F(LoginTest, SendMfaCodeWhenNoSecondFactorIsAwaitedDoesNothing) {
  // A code is awaited only when it is required and not yet provided. The first pair fails the
  // first condition, the second pair the other, so both are answered OK without asking the
  // service.
  for (auto [required, provided] : {std::pair{false, false}, std::pair{true, true}}) {
    SCOPED_TRACE(fmt::format("required {} provided {}", required, provided));
    store_token(required, provided);
    auto before = stored_token();
    EXPECT_EQ(result_text(send_code()), "OK");
    EXPECT_EQ(stored_token(), before);
  }
  EXPECT_EQ(client_->count("submit_mfa_code"), 0u);
  EXPECT_THAT(changes(), IsEmpty());
  EXPECT_THAT(sync_now_signals(), IsEmpty());
}

TEST_F(LoginTest, AnAcceptedCodeMarksTheTokenAndStartsASync) {
  store_token(true, false);
  client_->on_submit_mfa_code = [](const util::Secret& code) -> client::ApiResult<std::string> {
    EXPECT_EQ(code.expose_text(), kCode);
    return std::string("success");
  };
  EXPECT_EQ(result_text(send_code()), "OK");
  ASSERT_TRUE(stored_token().has_value());
  // Acceptance leaves mfaRequired set and turns on mfaProvided. The published value combines them:
  // required and not provided, here true and not true, gives MfaRequired(false).
  EXPECT_TRUE(stored_token()->mfaRequired);
  EXPECT_TRUE(stored_token()->mfaProvided);
  // The seeded token is updated in place, not exchanged for a new one.
  EXPECT_EQ(stored_token()->id, "tok-1");
  EXPECT_THAT(changes(), ElementsAre("MfaRequired(false)"));
  EXPECT_THAT(sync_now_signals(), ElementsAre(true));
  ASSERT_EQ(client_tokens_.size(), 1u);
  ASSERT_TRUE(client_tokens_[0].has_value());
  EXPECT_EQ(client_tokens_[0]->id, "tok-1");  // the code is signed with the stored token
}

TEST_F(LoginTest, RefusedCodesMapToTheirStatusesAndOnlyARejectedTokenIsDeleted) {
  struct Case {
    std::string name;
    ApiErrors error;
    std::string expected;
    bool token_kept;
    std::vector<std::string> published;
  };
  // A 401 has two meanings, told apart by its message: "invalid-code" keeps the token so the user
  // can try again, while another message or none means the token itself was rejected, which
  // deletes it and publishes LoggedIn(false). Other failures keep it.
  const Case cases[] = {
      {"wrong code", ApiErrors::SubmitMFACodeError{401, "invalid-code"}, "16: invalid-code", true, {}},
      {"token rejected", ApiErrors::SubmitMFACodeError{401, "API submit_mfa_code failed"},
       "16: Some(401) - API submit_mfa_code failed", false, {"LoggedIn(false)"}},
      {"401 without message", ApiErrors::SubmitMFACodeError{401, std::nullopt}, "16: Some(401) - ", false,
       {"LoggedIn(false)"}},
      {"server error", ApiErrors::SubmitMFACodeError{500, "API submit_mfa_code failed"},
       "16: Some(500) - API submit_mfa_code failed", true, {}},
      {"no status", ApiErrors::SubmitMFACodeError{}, "16: None - ", true, {}},
      {"unreachable", connect_failure(), "9: ENETUNREACH", true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Seeded in each round, because a rejected token is deleted and the next round would otherwise
    // end at "16: token missing".
    store_token(true, false);
    auto before = stored_token();
    client_->on_submit_mfa_code = [&](const util::Secret&) -> client::ApiResult<std::string> {
      return std::unexpected(c.error);
    };
    EXPECT_EQ(result_text(send_code()), c.expected);
    if (c.token_kept) {
      EXPECT_EQ(stored_token(), before);
    } else {
      EXPECT_EQ(stored_token(), std::nullopt);
    }
    // This relies on changes() returning only what was published since its last call: two
    // successive cases each expect a single LoggedIn(false).
    EXPECT_EQ(changes(), c.published);
    EXPECT_THAT(sync_now_signals(), IsEmpty());
  }
}

TEST_F(LoginTest, KeychainFailuresOfTheSecondFactorHaveTheirOwnStatuses) {
  // a. The token cannot be read.
  keychain_.fail_next(platform::KeychainErrors::NoStorageAccess{"no secret service"});
  EXPECT_THAT(result_text(send_code()), ::testing::StartsWith("13: unable to load token: "));

  // b. The rejected token cannot be deleted: the deletion's failure is answered.
  store_token(true, false);
  client_->on_submit_mfa_code = [&](const util::Secret&) -> client::ApiResult<std::string> {
    // Armed inside the callback, when the token has already been loaded, so that the failure meets
    // the deletion and not the load.
    keychain_.fail_next(platform::KeychainErrors::PlatformFailure{"refused"});
    return std::unexpected(ApiErrors::SubmitMFACodeError{401, "API submit_mfa_code failed"});
  };
  EXPECT_THAT(result_text(send_code()), ::testing::StartsWith("13: failed to cleanup token: "));
  // The token that survives here is the one part c submits its code with.
  EXPECT_TRUE(stored_token().has_value());

  // c. The accepted code's token cannot be stored: nothing published, no sync.
  client_->on_submit_mfa_code = [&](const util::Secret&) -> client::ApiResult<std::string> {
    keychain_.fail_next(platform::KeychainErrors::PlatformFailure{"refused"});
    return std::string("success");
  };
  EXPECT_THAT(result_text(send_code()), ::testing::StartsWith("13: failed to update token: "));
  EXPECT_FALSE(stored_token()->mfaProvided);
  // The first look at the changes in this test, so it covers all three parts: a rejected token
  // that could not be deleted does not publish LoggedIn(false) either.
  EXPECT_THAT(changes(), IsEmpty());
  EXPECT_THAT(sync_now_signals(), IsEmpty());
}

TEST_F(LoginTest, NoSecretReachesAStatusTextOrALogLine) {
  // The filter is global, so it is set back below. At trace level even the most detailed log lines
  // are searched.
  logging::set_filter(logging::Filter::parse("trace"));
  ::testing::internal::CaptureStdout();
  std::vector<std::string> texts;
  client_->on_login = [](std::string_view, const util::Secret&) -> client::ApiResult<types::Token> {
    return std::unexpected(ApiErrors::LoginError{500});
  };
  texts.push_back(result_text(login()));
  client_->on_login = [](std::string_view, const util::Secret&) -> client::ApiResult<types::Token> {
    return service_token(true);
  };
  keychain_.fail_next(platform::KeychainErrors::PlatformFailure{"refused"});
  texts.push_back(result_text(login()));
  // The keychain failure was used up by the login before, so this one stores a token that awaits a
  // code. Without it send_code() would stop at the missing token and never handle the code.
  texts.push_back(result_text(login()));
  client_->on_submit_mfa_code = [](const util::Secret&) -> client::ApiResult<std::string> {
    return std::unexpected(ApiErrors::SubmitMFACodeError{401, "API submit_mfa_code failed"});
  };
  texts.push_back(result_text(send_code()));
  std::string logged = ::testing::internal::GetCapturedStdout();
  logging::set_filter(logging::Filter());
  // The log is searched like the four status texts: five texts against three secrets make fifteen
  // checks.
  texts.push_back(logged);
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    for (std::string_view secret : {kPassword, kCode, std::string_view("fresh-secret")}) {
      EXPECT_THAT(text, Not(HasSubstr(std::string(secret))));
    }
  }
}

}  // namespace
}  // namespace tarvik::comm::testing
