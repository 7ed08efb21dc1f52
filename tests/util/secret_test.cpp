/*
 * Checks the holder for secret bytes: what it prints, how it hands out its contents, and how
 * copies, moves and comparison behave. Printing in any tested form gives a fixed placeholder, and
 * the bytes come out through the explicit expose calls. The wipe function is tested on its own
 * with raw memory and strings.
 */
#include "util/secret.hpp"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "types.hpp"

namespace tarvik::util {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(Secret, EveryPrintedFormIsThePlaceholder) {
  const Secret secret = Secret::from_text("hunter2-password");
  std::ostringstream stream;
  stream << secret;
  // Each way of printing needs its own check because they resolve through different overloads. The
  // googletest one matters since a failed assertion prints its operands into the test log.
  const std::string forms[] = {
      fmt::format("{}", secret),
      fmt::format("{:?}", secret),
      secret.debug(),
      stream.str(),
      ::testing::PrintToString(secret),
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(form);
    EXPECT_EQ(form, "Secret(***)");
  }
}

// Here the secret is a member, so googletest chooses a printer for the enclosing type and not for
// the secret itself.
TEST(Secret, TokenPrintedByTestsShowsNoSecretBytes) {
  types::Token token;
  token.id = "t";
  token.secret = Secret::from_text("hunter2-password");
  EXPECT_THAT(::testing::PrintToString(token), Not(HasSubstr("hunter2")));
}

TEST(Secret, ExposeGivesTheBytes) {
  // The leading zero byte shows that the length is stored and not found by searching for a
  // terminator.
  const std::vector<std::uint8_t> bytes = {0x00, 0xff, 0x10};
  const Secret secret = Secret::from_bytes(bytes);
  EXPECT_THAT(secret.expose(), ElementsAre(0x00, 0xff, 0x10));
  EXPECT_EQ(secret.size(), 3u);
  EXPECT_EQ(Secret::from_text("abc").expose_text(), "abc");
  EXPECT_TRUE(Secret().empty());
}

TEST(Secret, CopiesAreIndependentAndMovesEmptyTheSource) {
  Secret a = Secret::from_text("first");
  Secret copy = a;
  EXPECT_EQ(copy, a);

  // Assigning to the copy would change the original as well if the two shared a buffer.
  copy = Secret::from_text("second");
  EXPECT_EQ(a.expose_text(), "first");
  EXPECT_EQ(copy.expose_text(), "second");

  Secret moved = std::move(a);
  EXPECT_EQ(moved.expose_text(), "first");
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): the moved-from state is the point

  // Move assignment is a separate path from move construction: it has to replace the existing
  // "second" and also leave its source empty.
  copy = std::move(moved);
  EXPECT_EQ(copy.expose_text(), "first");
  EXPECT_TRUE(moved.empty());  // NOLINT(bugprone-use-after-move)
}

TEST(Secret, EqualityComparesLengthAndBytes) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  // The pair "abc" and "ab" agrees over the shorter length, so a comparison that ignored length
  // would wrongly call it equal.
  static constexpr Case kCases[] = {
      {"", "", true}, {"abc", "abc", true}, {"abc", "abd", false}, {"abc", "ab", false}, {"", "a", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(fmt::format("{:?} {:?}", c.a, c.b));
    EXPECT_EQ(Secret::from_text(c.a) == Secret::from_text(c.b), c.equal);
  }
}

// The one wipe of memory that held a secret: every byte becomes zero, a
// string is emptied as well, and nothing is touched for a size of 0.
TEST(Wipe, ZeroesEveryByteAndEmptiesAString) {
  // The zero at index 3 comes before the last character, so a wipe that stopped at a terminator
  // would leave the 'x' behind.
  std::vector<char> buffer = {'p', 'w', 'd', '\0', 'x'};
  wipe(buffer.data(), buffer.size());
  EXPECT_THAT(buffer, ElementsAre(0, 0, 0, 0, 0));

  std::uint64_t number = 0x1122334455667788u;
  wipe(&number, sizeof number);
  EXPECT_EQ(number, 0u);

  std::string text = "a reply body with a secret";
  // Pointer and size are taken first because the string reports size 0 after the wipe. The old
  // bytes can be looked at just as long as the string still owns this buffer, so the pointer check
  // is an ASSERT that ends the test before the loop could read freed memory.
  const char* const kept = text.data();
  const std::size_t size = text.size();
  wipe(text);
  EXPECT_TRUE(text.empty());
  ASSERT_EQ(text.data(), kept);  // the same buffer, still held by the string
  for (std::size_t i = 0; i < size; ++i) EXPECT_EQ(kept[i], '\0') << "byte " << i;

  wipe(nullptr, 0);
  std::string empty;
  wipe(empty);
  EXPECT_TRUE(empty.empty());
}

}  // namespace
}  // namespace tarvik::util
