/*
 * Tests the token at each layer it passes through: its JSON form, the conversion to and from
 * types::Token, the keychain entry, the `token` subcommand and finally the built helper program.
 * The layers below the program run in this process against a fake keychain, which the fixtures
 * create anew for each test, so no test sees what another one stored. sample() and kSampleStored
 * are the same token as a value and as text, and have to change together. Several tests also check
 * that a secret does not turn up in error texts or stay behind in input buffers.
 */
#include "token.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli_failure.hpp"
#include "support/fake_keychain.hpp"
#include "support/helper_session.hpp"
#include "support/temp_dir.hpp"

// POSIX leaves this declaration to the program. It stands outside the namespaces so that it names
// the C library's variable; run_program() copies the environment from it.
extern char** environ;

namespace tarvik::token {
namespace {

using ::testing::_;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::VariantWith;

util::Secret bytes(std::initializer_list<std::uint8_t> b) { return util::Secret(std::vector<std::uint8_t>(b)); }

// The two flags differ, so a mix-up between them shows in a comparison. The secret includes 255,
// the largest value a byte can have.
Token sample() {
  return Token{"tok-1", bytes({1, 2, 255}), "2025-03-01T09:15:02.120+00:00", "ann@example.com", true, false};
}

// Compared byte for byte, so key order and the absence of blanks matter. The adjacent literals
// join into one text without anything between them.
constexpr std::string_view kSampleStored =
    R"({"id":"tok-1","secret":[1,2,255],"generated":"2025-03-01T09:15:02.120+00:00",)"
    R"("email":"ann@example.com","mfaRequired":true,"mfaProvided":false})";

// ---- Serial forms ------------------------------------------------------------

TEST(TokenStoredForm, IsCompactJsonInTheFixedOrder) {
  EXPECT_EQ(sample().to_json().expose_text(), kSampleStored);

  // Covers what needs escaping: a quote, a backslash, a line break and a control character. The é
  // must stay as it is, and an empty secret is written as [] rather than null. The blank after
  // \x01 ends the hexadecimal escape.
  Token odd{"q\"uote\\", util::Secret(), "", "line\nbreak \x01 é", false, true};
  EXPECT_EQ(odd.to_json().expose_text(),
            R"({"id":"q\"uote\\","secret":[],"generated":"","email":"line\nbreak \u0001 é",)"
            R"("mfaRequired":false,"mfaProvided":true})");
}

// Reading is more lenient than writing: key order, blanks, unknown keys and missing flags do not
// matter, and an array gives the values by position. Each case pairs one such text with the token
// it must produce.
TEST(TokenReadForm, AcceptsTheStoredFormAndItsVariations) {
  struct Case {
    std::string_view name;
    std::string_view json;
    Token expected;
  };
  const Case cases[] = {
      {"stored form", kSampleStored, sample()},
      {"keys in another order, blanks and a final line break",
       " {\"email\":\"ann@example.com\", \"mfaProvided\":false, \"generated\":\"2025-03-01T09:15:02.120+00:00\","
       "\"secret\":[1, 2, 255], \"mfaRequired\":true, \"id\":\"tok-1\"}\n",
       sample()},
      {"flags absent read as false", R"({"id":"i","secret":[],"generated":"g","email":"e"})",
       Token{"i", util::Secret(), "g", "e", false, false}},
      {"unknown keys of any kind are skipped",
       R"({"x":{"y":[1,{"z":null}]},"id":"i","secret":[7],"generated":"g","email":"e","token_id":"t"})",
       Token{"i", bytes({7}), "g", "e", false, false}},
      {"generated is any text here", R"({"id":"i","secret":[],"generated":"yesterday","email":"e"})",
       Token{"i", util::Secret(), "yesterday", "e", false, false}},
      {"array of six values", R"(["i",[9],"g","e",true,true])", Token{"i", bytes({9}), "g", "e", true, true}},
      {"array without the flags", R"(["i",[9],"g","e"])", Token{"i", bytes({9}), "g", "e", false, false}},
      {"array with one flag", R"(["i",[9],"g","e",true])", Token{"i", bytes({9}), "g", "e", true, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Token::from_json(c.json);
    // Must be an ASSERT, because the next line dereferences the result. It ends the whole test, so
    // later cases do not run after such a failure.
    ASSERT_TRUE(r.has_value()) << r.error().display();
    EXPECT_EQ(*r, c.expected);
  }
}

// The counterpart of the lenient cases: flags may be absent but id and email may not, and an array
// may have four to six values but not three or seven.
TEST(TokenReadForm, RejectsWhatIsNoToken) {
  struct Case {
    std::string_view name;
    std::string_view json;
    std::string_view message;  // part of the error text
  };
  const Case cases[] = {
      {"email missing", R"({"id":"i","secret":[],"generated":"g"})", "missing field `email`"},
      {"id missing", R"({"secret":[],"generated":"g","email":"e"})", "missing field `id`"},
      {"key given twice", R"({"id":"i","id":"j","secret":[],"generated":"g","email":"e"})", "duplicate field `id`"},
      {"secret as hex text", R"({"id":"i","secret":"0a0b","generated":"g","email":"e"})", "invalid type: string"},
      {"secret byte above 255", R"({"id":"i","secret":[256],"generated":"g","email":"e"})", "out of range"},
      {"negative secret byte", R"({"id":"i","secret":[-1],"generated":"g","email":"e"})", "out of range"},
      {"fractional secret byte", R"({"id":"i","secret":[1.5],"generated":"g","email":"e"})", "invalid type"},
      {"secret byte as text", R"({"id":"i","secret":["1"],"generated":"g","email":"e"})", "invalid type"},
      {"null email", R"({"id":"i","secret":[],"generated":"g","email":null})", "invalid type: null"},
      {"flag as text", R"({"id":"i","secret":[],"generated":"g","email":"e","mfaRequired":"true"})",
       "invalid type: string"},
      {"a string", R"("token")", "expected struct Token"},
      {"a number", "42", "expected struct Token"},
      {"array too short", R"(["i",[1],"g"])", "expected struct Token with 6 elements"},
      {"array too long", R"(["i",[1],"g","e",true,true,1])", "expected struct Token with 6 elements"},
      {"two objects in a row",
       R"({"id":"i","secret":[],"generated":"g","email":"e"}{"id":"i","secret":[],"generated":"g","email":"e"})",
       ""},
      {"empty text", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Token::from_json(c.json);
    ASSERT_FALSE(r.has_value());
    // An empty message is contained in every text, so the cases that give "" check only that
    // reading fails.
    EXPECT_THAT(r.error().display(), HasSubstr(c.message));
  }
}

TEST(TokenReadForm, ErrorsNeverRepeatTheSecret) {
  // Each input fails at a different point after the first secret bytes were seen: a wrong type in
  // a later field, text after the object, a wrong element inside the secret, and a missing
  // bracket.
  const std::string_view inputs[] = {
      R"({"id":"i","secret":[211,223,197],"generated":"g","email":42})",
      R"({"id":"i","secret":[211,223,197],"generated":"g","email":"e"} trailing 211223197)",
      R"({"id":"i","secret":[211,223,197,"211223197"],"generated":"g","email":"e"})",
      R"({"id":"i","secret":[211,223,197 "generated":"g","email":"e"})",
  };
  for (auto json : inputs) {
    SCOPED_TRACE(json);
    auto r = Token::from_json(json);
    ASSERT_FALSE(r.has_value());
    // Both forms are checked, since debug() may carry more detail than the message a user sees.
    for (const auto& text : {r.error().display(), r.error().debug()}) {
      EXPECT_THAT(text, Not(HasSubstr("211"))) << text;
      EXPECT_THAT(text, Not(HasSubstr("197"))) << text;
    }
  }
}

// ---- Conversions ----------------------------------------------------------------

TEST(TokenConversion, GeneratedIsWrittenInUtcWithTheShortestExactFraction) {
  struct Case {
    std::uint32_t nanos;
    std::string_view text;
  };
  // The fraction has as many digits as the value needs, in groups of three: 120 million
  // nanoseconds give .120, not .12, 123456000 give .123456, a single one needs all nine digits,
  // and 0 leaves the fraction out.
  const Case cases[] = {
      {123'456'000, "2025-03-01T09:15:02.123456+00:00"},
      {120'000'000, "2025-03-01T09:15:02.120+00:00"},
      {0, "2025-03-01T09:15:02+00:00"},
      {1, "2025-03-01T09:15:02.000000001+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    types::Token t{"id", bytes({1, 2}), util::UtcTime::from_civil(2025, 3, 1, 9, 15, 2, c.nanos).value(), "e",
                   true, true};
    auto stored = Token::from_token(t);
    EXPECT_EQ(stored.generated, c.text);
    EXPECT_EQ(stored.id, "id");
    EXPECT_EQ(stored.secret, t.secret);
    // Converting back must give an equal token, so no digit of the time may be lost in the text.
    auto back = stored.to_token();
    ASSERT_TRUE(back.has_value()) << back.error().debug();
    EXPECT_EQ(*back, t);
  }
}

TEST(TokenConversion, GeneratedWithAnOffsetIsTurnedIntoUtc) {
  auto stored = sample();
  // 11:15:02 at two hours ahead of UTC is 09:15:02 in UTC, the time expected below.
  stored.generated = "2025-03-01T11:15:02+02:00";
  auto t = stored.to_token();
  ASSERT_TRUE(t.has_value()) << t.error().debug();
  EXPECT_EQ(t->generated, util::UtcTime::from_civil(2025, 3, 1, 9, 15, 2).value());
}

// Reading JSON accepts any text as `generated`; the text is first understood as a time here, so
// this is where a bad one must fail.
TEST(TokenConversion, GeneratedThatIsNoTimeFails) {
  auto stored = sample();
  stored.generated = "yesterday";
  auto t = stored.to_token();
  ASSERT_FALSE(t.has_value());
  EXPECT_THAT(t.error().variant(), VariantWith<errors::TokenErrors::DateTimeParseError>(_));
}

// ---- The store --------------------------------------------------------------------

class TokenStoreTest : public ::testing::Test {
 protected:
  testing::FakeKeychain keychain_;
  const std::string account_ = "ann-token";
};

// Both cases are a success without a value, not an error. Empty data would fail as JSON, so it has
// to be recognised before the text is parsed.
TEST_F(TokenStoreTest, NoItemOrEmptyDataIsNoToken) {
  auto none = Token::get(keychain_, account_);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // The service name is spelled out in these tests, so a change of the name under which tokens are
  // stored makes them fail.
  keychain_.put("tarvik-app", account_, "");
  auto empty = Token::get(keychain_, account_);
  ASSERT_TRUE(empty.has_value());
  EXPECT_FALSE(empty->has_value());
}

TEST_F(TokenStoreTest, SetStoresTheStoredFormUnderTheAppService) {
  ASSERT_TRUE(Token::set(keychain_, account_, sample()));
  EXPECT_EQ(keychain_.stored("tarvik-app", account_), std::string(kSampleStored));
  auto back = Token::get(keychain_, account_);
  ASSERT_TRUE(back.has_value());
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, sample());

  // A second set under the same account must replace the first token.
  auto other = sample();
  other.mfaProvided = true;
  ASSERT_TRUE(Token::set(keychain_, account_, other));
  EXPECT_EQ(**Token::get(keychain_, account_), other);
}

// Removing is not repeatable: the second call reports the missing item instead of passing
// silently.
TEST_F(TokenStoreTest, RemoveOfAMissingItemFails) {
  ASSERT_TRUE(Token::set(keychain_, account_, sample()));
  ASSERT_TRUE(Token::remove(keychain_, account_));
  auto again = Token::remove(keychain_, account_);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().display(), "no matching entry found in secure storage");
}

TEST_F(TokenStoreTest, FailuresCarryTheKeychainOrJsonError) {
  keychain_.fail_next(platform::KeychainErrors::NoStorageAccess{"no bus"});
  auto failed = Token::get(keychain_, account_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().display(), "couldn't access platform secure storage: no bus");

  // Here the keychain answers, but its data lacks the email. The error has to name the field
  // without showing the secret bytes next to it.
  keychain_.put("tarvik-app", account_, R"({"id":"i","secret":[201,202],"generated":"g"})");
  auto unreadable = Token::get(keychain_, account_);
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_THAT(unreadable.error().display(), HasSubstr("missing field `email`"));
  EXPECT_THAT(unreadable.error().debug(), Not(HasSubstr("201")));

  keychain_.fail_next(platform::KeychainErrors::PlatformFailure{"locked"});
  EXPECT_FALSE(Token::set(keychain_, account_, sample()).has_value());
}

// A keychain whose first write waits at a gate until the test opens it,
// counting how many writes run at once; the items live in a fake keychain.
class GatedKeychain final : public platform::KeychainTrait {
 public:
  // Look-ups pass straight through: they neither wait at the gate nor count as writes.
  std::expected<std::optional<util::Secret>, platform::KeychainErrors> get(std::string_view service,
                                                                          std::string_view account) override {
    return items_.get(service, account);
  }
  std::expected<void, platform::KeychainErrors> set(std::string_view service, std::string_view account,
                                                    const util::Secret& data) override {
    // The counter's lock is free again once enter() returns, so the write below runs without it. A
    // second writer can therefore get in and be counted, which is the very thing the test looks
    // for.
    enter();
    auto r = items_.set(service, account, data);
    leave();
    return r;
  }
  std::expected<void, platform::KeychainErrors> remove(std::string_view service,
                                                       std::string_view account) override {
    enter();
    auto r = items_.remove(service, account);
    leave();
    return r;
  }
  // Waits (at most 10 s) until the first write is held at the gate.
  bool wait_first_held() {
    std::unique_lock lock(mu_);
    // True only while the first write is inside and no second one has started.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return inside_ == 1 && writes_ == 1; });
  }
  void open_gate() {
    std::lock_guard lock(mu_);
    // Stays open from here on; there is no way to close it again.
    open_ = true;
    changed_.notify_all();
  }
  int most_at_once() const {
    std::lock_guard lock(mu_);
    return most_;
  }
  // Public so that a test can look at what was finally stored without passing the gate.
  testing::FakeKeychain items_;

 private:
  // Counts the caller in, then holds it only if it is the first writer. A second writer returns at
  // once, leaving the peak at 2. The time limit lets the first one go on even if the gate never
  // opens, so a failing test cannot hang.
  void enter() {
    std::unique_lock lock(mu_);
    most_ = std::max(most_, ++inside_);
    const bool first = ++writes_ == 1;
    // Sent before the wait below, so that wait_first_held() learns that the first writer has
    // arrived.
    changed_.notify_all();
    if (first) changed_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
  }
  void leave() {
    std::lock_guard lock(mu_);
    --inside_;
  }
  mutable std::mutex mu_;
  std::condition_variable changed_;
  int inside_ = 0;  // guarded by mu_
  int writes_ = 0;  // guarded by mu_
  int most_ = 0;    // guarded by mu_
  bool open_ = false;  // guarded by mu_
};

// True when the thread `tid` of this process sits in a futex wait, as a
// thread blocked on a mutex does.
bool waits_on_a_futex(pid_t tid) {
  // For a blocked thread the kernel puts the number of its system call first in this file. A
  // running thread shows a word instead, so reading a number fails and the answer is false.
  std::ifstream syscall(fmt::format("/proc/self/task/{}/syscall", tid));
  long number = -1;
  return static_cast<bool>(syscall >> number) && number == SYS_futex;
}

// A second write while the first is still inside the keychain waits for it,
// so that two writers never interleave their look-up and replace steps.
TEST_F(TokenStoreTest, WritesWaitForTheWriteUnderway) {
  // `second` is the write that has to wait, and `stored_after` is what must remain once both are
  // done.
  struct Case {
    std::string name;
    std::function<std::expected<void, util::GeneralError>(platform::KeychainTrait&)> second;
    std::optional<std::string> stored_after;
  };
  auto other = sample();
  other.email = "bob@example.com";
  const Case cases[] = {
      {"set", [&](platform::KeychainTrait& k) { return Token::set(k, account_, other); },
       std::string(other.to_json().expose_text())},
      {"remove", [&](platform::KeychainTrait& k) { return Token::remove(k, account_); }, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new one for each case, because only the very first write stops at the gate.
    GatedKeychain keychain;
    std::thread first([&] { EXPECT_TRUE(Token::set(keychain, account_, sample()).has_value()); });
    ASSERT_TRUE(keychain.wait_first_held());
    // Set by the second thread and read by this one, hence atomic; 0 means the thread has not
    // started yet.
    std::atomic<pid_t> tid{0};
    std::thread second([&] {
      tid = ::gettid();
      EXPECT_TRUE(c.second(keychain).has_value());
    });
    // The second writer either reaches the keychain at once (the fault) or
    // blocks on the lock; the wait has a deadline either way.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // Ends as soon as two writers are inside, the second thread is blocked, or the time is up. The
    // id is tested first, as 0 names no thread to look up.
    while (keychain.most_at_once() < 2 && !(tid != 0 && waits_on_a_futex(tid)) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    // Opened only after the second writer has shown what it does. Opened earlier, the first write
    // could finish before the second began, and the test would prove nothing.
    keychain.open_gate();
    first.join();
    second.join();
    EXPECT_EQ(keychain.most_at_once(), 1);
    // The result of the second write must be the one that lasts, which shows that it came after
    // the first.
    EXPECT_EQ(keychain.items_.stored("tarvik-app", account_), c.stored_after);
  }
}

// ---- The subcommand -------------------------------------------------------------------

class TokenCmdTest : public TokenStoreTest {
 protected:
  struct Outcome {
    int status;
    std::string out;
    std::string err;
  };
  // Runs the command with text streams in place of the real ones. The keychain belongs to the
  // fixture, so what one call stores is there for the next call in the same test.
  Outcome run(TokenSubcommand sub, std::string input = {}) {
    std::istringstream in(input);
    std::ostringstream out, err;
    int status = TokenCmd{sub}.run(keychain_, in, out, err);
    return {status, out.str(), err.str()};
  }
  // Looks under get_account(), not under the fixture's own account_, since the command is given no
  // account name.
  std::optional<std::string> stored() { return keychain_.stored("tarvik-app", get_account()); }
};

// Having no token is a success that prints null. The token set afterwards has an unknown key and
// no flags, and comes back without the key and with both flags as false: the command stores the
// token it read, not the text it was given.
TEST_F(TokenCmdTest, GetPrintsNullThenTheStoredForm) {
  auto none = run(TokenGetCmd{});
  EXPECT_EQ(none.status, kTokenOk);
  EXPECT_EQ(none.out, "null\n");

  auto set = run(TokenSetCmd{}, R"({"id":"i","secret":[5],"generated":"g","email":"e","extra":1})");
  EXPECT_EQ(set.status, kTokenOk) << set.err;
  EXPECT_EQ(set.out, "success\n");
  const std::string stored_form =
      R"({"id":"i","secret":[5],"generated":"g","email":"e","mfaRequired":false,"mfaProvided":false})";
  EXPECT_EQ(stored(), stored_form);

  auto got = run(TokenGetCmd{});
  EXPECT_EQ(got.status, kTokenOk);
  EXPECT_EQ(got.out, stored_form + "\n");
  EXPECT_EQ(got.err, "");
}

TEST_F(TokenCmdTest, SetRejectsAnInvalidTokenAndStoresNothing) {
  struct Case {
    std::string_view name;
    std::string input;
  };
  const Case cases[] = {
      {"email missing", R"({"id":"i","secret":[5],"generated":"g"})"},
      {"two objects", R"({"id":"i","secret":[5],"generated":"g","email":"e"}{"id":"i"})"},
      {"hex secret", R"({"id":"i","secret":"05","generated":"g","email":"e"})"},
      {"not UTF-8", "{\"id\":\"\xff\",\"secret\":[5],\"generated\":\"g\",\"email\":\"e\"}"},
      {"nothing", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = run(TokenSetCmd{}, c.input);
    EXPECT_EQ(r.status, kTokenFailed);
    EXPECT_EQ(r.out, "");
    // The error line and a hint saying what a token looks like, as every
    // failure of the command line reports: no debug form.
    EXPECT_THAT(r.err, ::testing::StartsWith("error: "));
    // Two line breaks mean exactly two lines. The break in front of "hint" in the next check puts
    // the hint at the start of the second.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 2) << r.err;
    EXPECT_THAT(r.err, ::testing::HasSubstr("\nhint: token set reads one token as JSON")) << r.err;
    EXPECT_EQ(r.err.back(), '\n');
    // Checked after every case, so a refused input must not leave even part of an entry.
    EXPECT_EQ(stored(), std::nullopt);
  }
}

// A file or a shell pipe often ends with a line break; it is accepted but must not be stored.
TEST_F(TokenCmdTest, SetAcceptsATrailingLineBreak) {
  auto r = run(TokenSetCmd{}, std::string(kSampleStored) + "\n");
  EXPECT_EQ(r.status, kTokenOk) << r.err;
  EXPECT_EQ(stored(), std::string(kSampleStored));
}

TEST_F(TokenCmdTest, SetReadsAnInputLongerThanOneChunk) {
  std::vector<std::uint8_t> secret(3000);
  // Cutting i * 7 to one byte gives changing values, for example 259 becomes 3 at i = 37, so a
  // lost or repeated piece of the input would show in the comparison.
  for (std::size_t i = 0; i < secret.size(); ++i) secret[i] = static_cast<std::uint8_t>(i * 7);
  Token long_token{"i", util::Secret(std::vector<std::uint8_t>(secret)), "g", "e", false, false};
  auto json = std::string(long_token.to_json().expose_text());
  // Makes sure the input is really long. Each byte takes about 3.6 characters with its comma, so
  // 3000 of them give over 10000.
  ASSERT_GT(json.size(), 8192u);
  auto r = run(TokenSetCmd{}, json);
  EXPECT_EQ(r.status, kTokenOk) << r.err;
  EXPECT_EQ(stored(), json);
}

// Every buffer that held the input (the read chunk, each text buffer left
// behind as the input grew, the final text) is wiped before it is released,
// whether the input is stored or refused.
TEST_F(TokenCmdTest, SetWipesEveryBufferThatHeldTheInput) {
  // 0xab is written as 171, which with its comma makes four characters, so the text is about 12000
  // long.
  std::vector<std::uint8_t> secret(3000, 0xab);
  const std::string long_json(Token{"i", util::Secret(std::move(secret)), "g", "e", false, false}.to_json().expose_text());
  struct Case {
    std::string name;
    std::string input;
    int status;
    std::size_t buffers;  // at least this many
  };
  const Case cases[] = {
      {"stored, grown twice", long_json, kTokenOk, 3},
      {"refused", R"({"id":"i","secret":[171,171],"generated":"g"})", kTokenFailed, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> wiped;
    // Sees each buffer after it was wiped and keeps a copy, since the buffer itself is gone once
    // the command returns.
    set_input_wiped_observer_for_testing([&](std::string_view buffer) { wiped.emplace_back(buffer); });
    auto r = run(TokenSetCmd{}, c.input);
    // Removed before anything else, because the observer refers to `wiped`, which ends with this
    // round of the loop.
    set_input_wiped_observer_for_testing({});
    EXPECT_EQ(r.status, c.status) << r.err;
    // A lower bound only, so the test does not depend on exactly how the text buffer grows.
    EXPECT_GE(wiped.size(), c.buffers);
    bool final_text_seen = false;
    for (const auto& buffer : wiped) {
      EXPECT_EQ(buffer, std::string(buffer.size(), '\0'));
      // One buffer must be as long as the whole input. Without this, wiping only the read chunk
      // and the outgrown buffers could pass.
      final_text_seen = final_text_seen || buffer.size() == c.input.size();
    }
    EXPECT_TRUE(final_text_seen);
  }
}

TEST_F(TokenCmdTest, DeleteTwiceFailsTheSecondTime) {
  ASSERT_EQ(run(TokenSetCmd{}, std::string(kSampleStored)).status, kTokenOk);
  auto first = run(TokenDeleteCmd{});
  EXPECT_EQ(first.status, kTokenOk);
  EXPECT_EQ(first.out, "success\n");
  auto second = run(TokenDeleteCmd{});
  EXPECT_EQ(second.status, kTokenFailed);
  EXPECT_EQ(second.out, "");
  EXPECT_THAT(second.err, HasSubstr("no matching entry found in secure storage"));
}

// The common last lines of a failed command: the failure's own text, then a
// hint only where the remedy is known.
TEST_F(TokenCmdTest, KeychainFailureIsReportedOnStandardError) {
  struct Case {
    std::string_view name;
    platform::KeychainErrors error;
    std::string err;
  };
  // The hints come from cli_failure, so a change of their wording needs no change here. The last
  // case carries no known cause, and its output must end after the error line.
  const Case cases[] = {
      {"no Secret Service", platform::KeychainErrors::NoStorageAccess{"no bus"},
       fmt::format("error: couldn't access platform secure storage: no bus\nhint: {}\n",
                   cli_failure::remedy(util::KnownCause::NoSecretService))},
      {"a locked item", platform::KeychainErrors::PlatformFailure{"locked", util::KnownCause::LockedKeyring},
       fmt::format("error: platform secure storage failure: locked\nhint: {}\n",
                   cli_failure::remedy(util::KnownCause::LockedKeyring))},
      {"a failure without a known remedy", platform::KeychainErrors::PlatformFailure{"refused"},
       "error: platform secure storage failure: refused\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    keychain_.fail_next(c.error);
    auto r = run(TokenGetCmd{});
    EXPECT_EQ(r.status, kTokenFailed);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST_F(TokenCmdTest, FailedSetNeverEchoesTheSecret) {
  // The email has the wrong type and follows the secret, so the failure comes after the secret was
  // read.
  auto r = run(TokenSetCmd{}, R"({"id":"i","secret":[211,223,197],"generated":"g","email":false})");
  EXPECT_EQ(r.status, kTokenFailed);
  EXPECT_THAT(r.err, Not(HasSubstr("211")));
}

// The login name depends on the machine, so only the ending is fixed, along with some text before
// it. The check for silence is skipped for "unknown-token".
TEST(TokenAccount, IsTheLoginNameFollowedByToken) {
  std::ostringstream err;
  auto account = get_account(err);
  EXPECT_THAT(account, ::testing::EndsWith("-token"));
  EXPECT_GT(account.size(), std::string_view("-token").size());
  if (account != "unknown-token") {
    EXPECT_EQ(err.str(), "");
  }
}

// ---- The built program -------------------------------------------------------------

// `tarvik-helper token ...` as a script runs it, in a D-Bus session and
// keyring of its own (in `home`): standard output and standard error in
// files of their own.
struct ProgramRun {
  // Remains -1 when the program could not be started or was ended by a signal.
  int status = -1;
  std::string out;
  std::string err;
};

// The caller owns `home` and can pass it to several runs, which then share one keyring. The folder
// for input and output is made anew for each run and removed on return.
ProgramRun run_program(const testing::TempDir& home, const std::vector<std::string>& args,
                       const std::string& input) {
  testing::TempDir dir;
  testing::write_file(dir.at("in"), input);
  auto argv = testing::keyring_session_argv(args);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    const auto name = entry.substr(0, entry.find('='));
    // The session bus and keyring variables are dropped without a replacement, so the child cannot
    // reach the session of whoever runs the tests. The others are set again below and must not
    // appear twice.
    if (name != "DBUS_SESSION_BUS_ADDRESS" && name != "GNOME_KEYRING_CONTROL" && name != "HOME" &&
        name != "XDG_RUNTIME_DIR" && name != "XDG_DATA_HOME" && name != "TARVIK_LOG") {
      env.push_back(std::move(entry));
    }
  }
  // The input reaches the program through the path in TK_STDIN; only the two outputs are
  // redirected when it is spawned.
  for (std::string extra : {"HOME=" + home.at("home"), "XDG_RUNTIME_DIR=" + home.at("runtime"),
                            "XDG_DATA_HOME=" + home.at("data"), "TK_STDIN=" + dir.at("in"), std::string("TARVIK_LOG=debug")}) {
    env.push_back(std::move(extra));
  }
  // posix_spawnp() wants arrays of char pointers ending in null. They point into the strings of
  // `argv` and `env`, which therefore must not change until the call is done.
  std::vector<char*> argvp, envp;
  for (auto& a : argv) argvp.push_back(a.data());
  argvp.push_back(nullptr);
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, dir.at("out").c_str(), O_WRONLY | O_CREAT, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, dir.at("err").c_str(), O_WRONLY | O_CREAT, 0600);
  pid_t pid = -1;
  ProgramRun run;
  if (::posix_spawnp(&pid, argvp[0], &actions, nullptr, argvp.data(), envp.data()) == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  // Read after waitpid(), when the program has written all it will write.
  run.out = testing::read_file(dir.at("out"));
  run.err = testing::read_file(dir.at("err"));
  return run;
}

// A script reads the token from standard output: with every log line on,
// that output is the result and nothing else.
TEST(TokenProgram, StandardOutputIsOnlyTheResultWithDebugLogging) {
  if (testing::helper_binary().empty()) GTEST_SKIP() << "TARVIK_HELPER_BIN is not set";
  testing::TempDir home;
  testing::make_private_folders(home);
  // Already in the stored form, with both flags and without blanks, so `get` has to print exactly
  // this text.
  const std::string token =
      R"({"id":"tok-1","secret":[1,2,250],"generated":"2025-03-01T09:15:02+00:00","email":"ann@example.com",)"
      R"("mfaRequired":false,"mfaProvided":false})";
  auto set = run_program(home, {"token", "set"}, token);
  ASSERT_EQ(set.status, 0) << set.err;
  EXPECT_EQ(set.out, "success\n");
  // A new process, so the token can only come from the keyring kept in `home`.
  auto got = run_program(home, {"token", "get"}, "");
  ASSERT_EQ(got.status, 0) << got.err;
  EXPECT_EQ(got.out, token + "\n");
  // The note of the memory kept private still goes out, where it belongs.
  EXPECT_THAT(got.err, HasSubstr("memory kept private: dumpable 0, core limit 0/0"));
}

}  // namespace
}  // namespace tarvik::token
