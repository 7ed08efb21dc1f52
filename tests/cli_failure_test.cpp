#include "cli_failure.hpp"

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "errors.hpp"
#include "platform/keychain.hpp"

namespace tarvik {
namespace {

using util::KnownCause;

std::string reported(const cli_failure::Failure& failure) {
  std::ostringstream err;
  cli_failure::report(err, failure);
  return err.str();
}

TEST(CliFailure, EndsWithTheInnermostTextAndTheRemedy) {
  struct Case {
    std::string_view name;
    cli_failure::Failure failure;
    std::string expected;
  };
  const std::string hint = fmt::format("hint: {}\n", cli_failure::remedy(KnownCause::ServiceUnreachable));
  const Case cases[] = {
      {"no causes", {"it failed", {}, std::nullopt}, "error: it failed\n"},
      {"a cause the text does not show", {"get token failed", {"outer", "no bus"}, std::nullopt},
       "error: get token failed\ncause: no bus\n"},
      {"a cause the text ends with", {"api client error refused", {"refused"}, std::nullopt},
       "error: api client error refused\n"},
      {"line breaks become blanks", {"a\nb", {"c\nd"}, std::nullopt}, "error: a b\ncause: c d\n"},
      {"a known cause", {"x", {"y"}, KnownCause::ServiceUnreachable}, "error: x\ncause: y\n" + hint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reported(c.failure), c.expected);
  }
}

TEST(CliFailure, EveryKnownCauseHasARemedy) {
  for (auto cause : {KnownCause::NoSecretService, KnownCause::LockedKeyring, KnownCause::ServiceUnreachable,
                     KnownCause::AnotherHelper, KnownCause::NoDefaultCollection, KnownCause::NoHome,
                     KnownCause::NoSocketFolder, KnownCause::TokenRefused, KnownCause::AnotherHelperOnSocket}) {
    EXPECT_FALSE(cli_failure::remedy(cause).empty()) << static_cast<int>(cause);
  }
}

// The known cause is set where the failure is recognised and survives every
// wrapping on its way to the command line, whatever the texts say.
TEST(CliFailure, TheKnownCauseTravelsUpTheChain) {
  const auto keychain = platform::KeychainErrors(platform::KeychainErrors::NoStorageAccess{"no bus"});
  const errors::SyncErrors token_failure(
      errors::TokenErrors(util::GeneralError::wrap("get token failed", util::GeneralError::from(keychain))));
  auto failure = cli_failure::Failure::of(token_failure);
  EXPECT_EQ(failure.known, KnownCause::NoSecretService);
  EXPECT_EQ(failure.causes.back(), "couldn't access platform secure storage: no bus");

  const errors::SyncErrors unreachable(errors::SyncSpacesGroupsErrors(client::ApiErrors(
      util::TransportError{util::TransportError::Kind::Connect, "Couldn't connect to server"})));
  EXPECT_EQ(cli_failure::Failure::of(unreachable).known, KnownCause::ServiceUnreachable);

  const errors::SyncErrors timed_out(errors::SyncSpacesGroupsErrors(
      client::ApiErrors(util::TransportError{util::TransportError::Kind::Timeout, "Timeout was reached"})));
  EXPECT_EQ(cli_failure::Failure::of(timed_out).known, std::nullopt);

  const auto no_collection =
      platform::KeychainErrors(platform::KeychainErrors::NoStorageAccess{"no default collection", std::nullopt});
  EXPECT_EQ(util::GeneralError::from(no_collection).known_cause(), std::nullopt);
}

}  // namespace
}  // namespace tarvik
