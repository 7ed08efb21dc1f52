/*
 * Pins the exact text printed when a command fails, and checks that a known cause set deep in an
 * error chain is still found at the top. The first tests build a Failure or a SyncingError by
 * hand, print it into a string stream and compare every character, line feeds included. The last
 * test takes the other half of the path: it wraps keychain and transport errors the way callers do
 * and lets Failure::of flatten the chain into text, causes and an optional KnownCause. That cause
 * selects the remedy printed as the hint line.
 */
#include "cli_failure.hpp"

#include <sstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "errors.hpp"
#include "platform/keychain.hpp"

namespace tarvik {
namespace {

using util::KnownCause;

// Captures what report writes to its stream, so expectations can cover the number of lines as well
// as their wording.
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
  // The hint is built from remedy() itself, so rewording a remedy does not break this test; the
  // "hint: " prefix and the closing line feed are still pinned.
  const std::string hint = fmt::format("hint: {}\n", cli_failure::remedy(KnownCause::ServiceUnreachable));
  // Causes run from outermost to innermost and just the last is printed: {"outer", "no bus"} gives
  // "cause: no bus". The cause line is dropped when the text already ends with that cause, as "api
  // client error refused" does with "refused".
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

// What `sync` lists of the sync errors of its pass: one line each, the path
// and message quoted so that a name holding a line break or a quote cannot
// forge another line.
TEST(CliFailure, ASyncErrorIsOneLineWithItsPathAndMessage) {
  struct Case {
    std::string_view name;
    state::SyncingError recorded;
    std::string expected;
  };
  // A missing path or message is printed as the bare word none, without quotes, which keeps it
  // distinct from a file or message whose text is "none".
  const Case cases[] = {
      {"path and message", {"403", "/h/tarvik/S/G/a.txt", "Forbidden", std::nullopt},
       "sync error: code=\"403\" path=\"/h/tarvik/S/G/a.txt\" message=\"Forbidden\"\n"},
      {"no path, no message", {"SYNC_GENERIC", std::nullopt, std::nullopt, std::nullopt},
       "sync error: code=\"SYNC_GENERIC\" path=none message=none\n"},
      {"a name with a line break and a quote", {"x", "/h/a\nsync error: \"b", "m", std::nullopt},
       "sync error: code=\"x\" path=\"/h/a\\nsync error: \\\"b\" message=\"m\"\n"},
      // The walk writes the bytes of a name that is not UTF-8 as \xNN; they
      // are shown as it wrote them, not escaped a second time.
      {"a name that is not UTF-8, escaped once", {"SYNC_GENERIC", "/h/r\\xe9sum\\xe9.txt",
        "the name of \"/h/r\\xe9sum\\xe9.txt\" is not UTF-8 and cannot be synced: rename it", std::nullopt},
       "sync error: code=\"SYNC_GENERIC\" path=\"/h/r\\xe9sum\\xe9.txt\" message=\"the name of \\\"/h/r\\xe9sum\\xe9.txt\\\" "
       "is not UTF-8 and cannot be synced: rename it\"\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ostringstream err;
    cli_failure::report_sync_error(err, c.recorded);
    EXPECT_EQ(err.str(), c.expected);
  }
  // The expected prefix is 72 characters long, hence the cut; the rest of the sentence can change
  // without touching this test.
  EXPECT_EQ(reported(cli_failure::items_failed(2)).substr(0, 72),
            "error: the pass ended, but 2 items could not be synced (the sync errors ");
}

TEST(CliFailure, EveryKnownCauseHasARemedy) {
  // This list is written by hand, so a new KnownCause is checked here once it is added to the
  // list. The number printed on failure is the enumerator's value.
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
  // The last cause is the innermost one, which is the one report prints.
  EXPECT_EQ(failure.causes.back(), "couldn't access platform secure storage: no bus");

  const errors::SyncErrors unreachable(errors::SyncSpacesGroupsErrors(client::ApiErrors(
      util::TransportError{util::TransportError::Kind::Connect, "Couldn't connect to server"})));
  EXPECT_EQ(cli_failure::Failure::of(unreachable).known, KnownCause::ServiceUnreachable);

  // A timeout differs from the connect failure above just in its Kind, yet yields no known cause
  // and therefore no hint.
  const errors::SyncErrors timed_out(errors::SyncSpacesGroupsErrors(
      client::ApiErrors(util::TransportError{util::TransportError::Kind::Timeout, "Timeout was reached"})));
  EXPECT_EQ(cli_failure::Failure::of(timed_out).known, std::nullopt);

  const auto no_collection =
      platform::KeychainErrors(platform::KeychainErrors::NoStorageAccess{"no default collection", std::nullopt});
  EXPECT_EQ(util::GeneralError::from(no_collection).known_cause(), std::nullopt);
}

}  // namespace
}  // namespace tarvik
