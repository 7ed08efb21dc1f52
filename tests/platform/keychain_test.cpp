/*
 * Holds the fake keychain and the real Secret Service one to a single contract, then checks what
 * belongs to the real one alone. The typed suite runs each contract test once per keychain, under
 * an account name made fresh for each test and removed afterwards. Tests that need a live Secret
 * Service skip when no session bus is set, while those for malformed keys, time limits and error
 * texts run anyway. One test reads the stored item back through libsecret itself, so the
 * keychain's own lookup cannot hide where or how the item was stored.
 */
#include "platform/keychain.hpp"

#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <random>
#include <thread>
#include <chrono>
#include <functional>
#include <string>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include "support/fake_keychain.hpp"
#include "support/matchers.hpp"

namespace tarvik::platform {
namespace {

using ::testing::_;
using ::testing::Optional;
using ::testing::VariantWith;
using testing::HasError;
using testing::IsOk;

// True when the result holds "no item".
template <typename R>
::testing::AssertionResult is_absent(const R& r) {
  // The error case must be ruled out first: r-> may be used only on a result that holds a value.
  if (!r.has_value()) return ::testing::AssertionFailure() << "error " << r.error().debug();
  if (r->has_value()) return ::testing::AssertionFailure() << "an item is present";
  return ::testing::AssertionSuccess();
}

// A variable that is set but empty counts as no bus, the same as an unset one.
bool has_session_bus() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  return address != nullptr && *address != '\0';
}

// An account no other test process uses, so tests can share one keyring.
std::string unique_account(std::string_view what) {
  // The process id separates processes running side by side; the random part separates runs in
  // which an id comes round again.
  std::random_device rd;
  return fmt::format("keychain-test-{}-{}-{:08x}-token", what, getpid(), rd());
}

// Keeps "no item" (nullopt) apart from an item with empty data (an empty string), which
// EmptyDataIsStoredAsEmpty depends on.
std::optional<std::string> text_of(const std::optional<util::Secret>& s) {
  if (!s) return std::nullopt;
  return std::string(s->expose_text());
}

// Both keychains must honour the same contract; the fake stands in for the
// real one in every other test.
template <typename K>
class KeychainContract : public ::testing::Test {
 protected:
  // GTEST_SKIP returns from SetUp before account_ is filled. TearDown still runs after a skip and
  // takes the empty name as the sign that there is nothing to remove.
  void SetUp() override {
    if constexpr (std::is_same_v<K, SecretServiceKeychain>) {
      if (!has_session_bus()) GTEST_SKIP() << "DBUS_SESSION_BUS_ADDRESS is unset: no Secret Service to test against";
    }
    account_ = unique_account("contract");
  }
  // The result is dropped on purpose: several tests leave no item behind, and removing a missing
  // one is an error by this very contract.
  void TearDown() override {
    if (!account_.empty()) (void)keychain_.remove(kService, account_);
  }

  static constexpr std::string_view kService = "tarvik-app-test";
  K keychain_;
  std::string account_;
};

using Keychains = ::testing::Types<testing::FakeKeychain, SecretServiceKeychain>;
class KeychainNames {
 public:
  // Picks the suite's name by type and ignores the index, so reordering Keychains does not change
  // test names used in filters.
  template <typename T>
  static std::string GetName(int) {
    return std::is_same_v<T, testing::FakeKeychain> ? "Fake" : "SecretService";
  }
};
TYPED_TEST_SUITE(KeychainContract, Keychains, KeychainNames);

// For get, a missing item is a success holding an empty optional; for remove, the same state is
// the error NoEntry.
TYPED_TEST(KeychainContract, MissingItemIsAbsentNotAnError) {
  auto r = this->keychain_.get(this->kService, this->account_);
  ASSERT_TRUE(is_absent(r));
}

TYPED_TEST(KeychainContract, SetThenGetGivesTheDataBack) {
  ASSERT_THAT(this->keychain_.set(this->kService, this->account_, util::Secret::from_text(R"({"id":"a"})")),
              IsOk());
  auto r = this->keychain_.get(this->kService, this->account_);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_THAT(text_of(*r), Optional(std::string(R"({"id":"a"})")));
}

TYPED_TEST(KeychainContract, SetReplacesTheDataOfAnExistingItem) {
  ASSERT_THAT(this->keychain_.set(this->kService, this->account_, util::Secret::from_text("first")), IsOk());
  ASSERT_THAT(this->keychain_.set(this->kService, this->account_, util::Secret::from_text("second")), IsOk());
  auto r = this->keychain_.get(this->kService, this->account_);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_THAT(text_of(*r), Optional(std::string("second")));

  // One item only: a single remove leaves nothing behind.
  ASSERT_THAT(this->keychain_.remove(this->kService, this->account_), IsOk());
  EXPECT_TRUE(is_absent(this->keychain_.get(this->kService, this->account_)));
}

// The item is first stored and removed with success, so the second remove can fail only over the
// missing item, not over an unusable key or service.
TYPED_TEST(KeychainContract, RemovingAMissingItemIsNoEntry) {
  ASSERT_THAT(this->keychain_.set(this->kService, this->account_, util::Secret::from_text("x")), IsOk());
  ASSERT_THAT(this->keychain_.remove(this->kService, this->account_), IsOk());
  auto again = this->keychain_.remove(this->kService, this->account_);
  EXPECT_THAT(again, HasError(VariantWith<KeychainErrors::NoEntry>(_)));
}

// Each lookup differs from the stored key in one part only, first the account, then the service,
// so a keychain that ignores either part is caught.
TYPED_TEST(KeychainContract, ItemsAreKeptApartByServiceAndAccount) {
  auto other = this->account_ + "-other";
  ASSERT_THAT(this->keychain_.set(this->kService, this->account_, util::Secret::from_text("mine")), IsOk());
  EXPECT_TRUE(is_absent(this->keychain_.get(this->kService, other)));
  EXPECT_TRUE(is_absent(this->keychain_.get("tarvik-app-test-other", this->account_)));
}

TYPED_TEST(KeychainContract, EmptyDataIsStoredAsEmpty) {
  ASSERT_THAT(this->keychain_.set(this->kService, this->account_, util::Secret()), IsOk());
  auto r = this->keychain_.get(this->kService, this->account_);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_THAT(text_of(*r), Optional(std::string()));
}

// No skip for a missing bus here: a bad key must give Invalid whether or not a Secret Service can
// be reached.
TEST(SecretServiceKeychain, RejectsEmptyOrMalformedKeys) {
  SecretServiceKeychain keychain;
  struct Case {
    std::string_view service;
    std::string_view account;
  };
  // The explicit length 10 (6 + NUL + 3) keeps the NUL inside the name. Without it the view would
  // end at "tarvik", a well-formed service name.
  const Case cases[] = {{"", "a-token"}, {"tarvik-app", ""}, {std::string_view("tarvik\0app", 10), "a-token"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("service {:?} account {:?}", c.service, c.account));
    EXPECT_THAT(keychain.get(c.service, c.account), HasError(VariantWith<KeychainErrors::Invalid>(_)));
    EXPECT_THAT(keychain.set(c.service, c.account, util::Secret::from_text("x")),
                HasError(VariantWith<KeychainErrors::Invalid>(_)));
    EXPECT_THAT(keychain.remove(c.service, c.account), HasError(VariantWith<KeychainErrors::Invalid>(_)));
  }
}

// A Secret Service that never answers (a locked keyring nobody unlocks)
// holds no call past its time limit.
TEST(SecretServiceKeychain, CallWithoutAnAnswerFailsAtItsTimeLimit) {
  SecretServiceKeychain keychain(std::chrono::milliseconds(20));
  int stalled = 0;
  // The hook takes the place of a service that stays silent: it returns once the 20 ms limit has
  // passed. The ten-second bound keeps the test from hanging if that limit never takes effect.
  keychain.set_stall_for_testing([&](const std::function<bool()>& limit_passed) {
    ++stalled;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!limit_passed() && std::chrono::steady_clock::now() < give_up) std::this_thread::yield();
  });
  // Generic because get returns another result type than set and remove; "ok" makes an unexpected
  // success show up as a plain text mismatch.
  auto texts = [](const auto& r) { return r.has_value() ? std::string("ok") : r.error().display(); };
  const std::string expected =
      "couldn't access platform secure storage: the Secret Service did not answer within 20 ms (is the keyring "
      "locked?)";
  auto got = keychain.get("tarvik-app", "a-token");
  EXPECT_THAT(got, HasError(VariantWith<KeychainErrors::NoStorageAccess>(_)));
  EXPECT_EQ(texts(got), expected);
  EXPECT_EQ(texts(keychain.set("tarvik-app", "a-token", util::Secret::from_text("x"))), expected);
  EXPECT_EQ(texts(keychain.remove("tarvik-app", "a-token")), expected);
  // Three calls, three stalls: get, set and remove each went through the hook exactly once, with
  // no second try after the limit.
  EXPECT_EQ(stalled, 3);
}

TEST(SecretServiceKeychain, CallAnsweredInTimeIsNotCut) {
  if (!has_session_bus()) GTEST_SKIP() << "DBUS_SESSION_BUS_ADDRESS is unset: no Secret Service to test against";
  SecretServiceKeychain keychain;  // the default limit
  auto account = unique_account("limit");
  ASSERT_THAT(keychain.set("tarvik-app-test", account, util::Secret::from_text("v")), IsOk());
  auto r = keychain.get("tarvik-app-test", account);
  ASSERT_TRUE(r.has_value()) << r.error().debug();
  EXPECT_THAT(text_of(*r), Optional(std::string("v")));
  EXPECT_THAT(keychain.remove("tarvik-app-test", account), IsOk());
}

// Lets unique_ptr own a GObject by giving up one reference instead of calling delete.
struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p) g_object_unref(p);
  }
};

TEST(SecretServiceKeychain, ItemLandsInTheDefaultCollectionWithOnlyServiceAndAccount) {
  if (!has_session_bus()) GTEST_SKIP() << "DBUS_SESSION_BUS_ADDRESS is unset: no Secret Service to test against";
  SecretServiceKeychain keychain;
  auto account = unique_account("default-collection");
  ASSERT_THAT(keychain.set("tarvik-app-test", account, util::Secret::from_text("data")), IsOk());

  // No GError is asked for, so a failure shows only as a null pointer. The service is declared
  // before the collection and is therefore released after it.
  std::unique_ptr<SecretService, GObjectUnref> service(
      secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, nullptr));
  ASSERT_NE(service, nullptr);
  // SECRET_COLLECTION_LOAD_ITEMS is needed for the item list below; without it the items may not
  // be loaded and the list would come back empty.
  std::unique_ptr<SecretCollection, GObjectUnref> collection(secret_collection_for_alias_sync(
      service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_LOAD_ITEMS, nullptr, nullptr));
  ASSERT_NE(collection, nullptr) << "the test keyring has no default collection";

  int found = 0;
  // The caller owns both the list and a reference to each item; g_list_free_full after the loop
  // gives up both.
  GList* items = secret_collection_get_items(collection.get());
  for (GList* l = items; l != nullptr; l = l->next) {
    // Returns a reference of our own, dropped at the end of each round. The looked-up strings
    // belong to the table, so they must not be used after that.
    GHashTable* attrs = secret_item_get_attributes(static_cast<SecretItem*>(l->data));
    auto* acc = static_cast<const char*>(g_hash_table_lookup(attrs, "account"));
    // The keyring may hold items of other programs: those with no account attribute give null,
    // which must not reach the string comparison.
    if (acc != nullptr && account == acc) {
      ++found;
      EXPECT_STREQ(static_cast<const char*>(g_hash_table_lookup(attrs, "service")), "tarvik-app-test");
      // Besides the two of ours, a Secret Service may add only its own
      // "xdg:schema" (gnome-keyring names schema-less items Generic).
      GHashTableIter iter;
      gpointer key = nullptr;
      std::vector<std::string> names;
      g_hash_table_iter_init(&iter, attrs);
      while (g_hash_table_iter_next(&iter, &key, nullptr)) {
        std::string name(static_cast<const char*>(key));
        if (name != "xdg:schema") names.push_back(name);
      }
      EXPECT_THAT(names, ::testing::UnorderedElementsAre("service", "account"));
    }
    g_hash_table_unref(attrs);
  }
  g_list_free_full(items, g_object_unref);
  EXPECT_EQ(found, 1);
  EXPECT_THAT(keychain.remove("tarvik-app-test", account), IsOk());
}

// The display text is for people and carries the message inline; the debug text names the variant
// and quotes the message as a field. NoEntry and BadEncoding carry no message, so theirs is the
// bare name.
TEST(KeychainErrors, TextsNameTheFailure) {
  struct Case {
    KeychainErrors error;
    std::string_view display;
    std::string_view debug;
  };
  const Case cases[] = {
      {KeychainErrors::NoEntry{}, "no matching entry found in secure storage", "NoEntry"},
      {KeychainErrors::NoStorageAccess{"no bus"}, "couldn't access platform secure storage: no bus",
       R"(NoStorageAccess { message: "no bus" })"},
      {KeychainErrors::BadEncoding{}, "data in secure storage is not UTF-8 encoded", "BadEncoding"},
      {KeychainErrors::Invalid{"empty account"}, "invalid keychain entry: empty account",
       R"(Invalid { message: "empty account" })"},
      {KeychainErrors::PlatformFailure{"locked"}, "platform secure storage failure: locked",
       R"(PlatformFailure { message: "locked" })"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.debug);
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

}  // namespace
}  // namespace tarvik::platform
