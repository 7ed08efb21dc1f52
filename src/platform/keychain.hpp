// The keychain: one secret item per (service, account) pair, kept by the
// platform's secret store.
//
// KeychainTrait is the interface the token store is written against; tests
// use testing::FakeKeychain (tests/support/fake_keychain.hpp). The Linux
// implementation, SecretServiceKeychain, keeps each item in the default
// collection of the freedesktop Secret Service (gnome-keyring, KWallet, ...)
// through libsecret, as an item with exactly the two attributes "service"
// and "account". There is no fallback: when no Secret Service answers, every
// operation fails with NoStorageAccess. Nothing is ever written to a file.
//
// Thread-safety: every KeychainTrait method may be called from any thread.
// SecretServiceKeychain runs one keychain operation at a time (a mutex
// around each call); each call blocks its thread until the Secret Service
// has answered, or until its time limit (30 s unless given) has passed: a
// locked keyring that nobody unlocks then fails the call with
// NoStorageAccess instead of holding the thread for ever.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "errors_enum.hpp"
#include "util/error.hpp"
#include "util/secret.hpp"

namespace tarvik::platform {

// The variants of KeychainErrors. Display texts name what went wrong and
// never hold the item's data; the debug form shows the message only, never
// `known`.
struct KeychainErrorsVariants {
  using VariantText = errors::VariantText;
  using Fields = std::vector<errors::Field>;

  // No item for the (service, account) pair.
  struct NoEntry {
    static constexpr VariantText text{"NoEntry", "no matching entry found in secure storage"};
  };
  // The secret store cannot be reached (no D-Bus session, no Secret Service,
  // no default collection, no answer in time). `known` says which remedy
  // applies, where one does.
  struct NoStorageAccess {
    std::string message;
    std::optional<util::KnownCause> known = util::KnownCause::NoSecretService;
    static constexpr VariantText text{"NoStorageAccess"};
    Fields fields() const { return {{"message", errors::debug_field(message)}}; }
    std::string display() const { return "couldn't access platform secure storage: " + message; }
    std::optional<util::KnownCause> known_cause() const { return known; }
  };
  // The item's data is not UTF-8 text.
  struct BadEncoding {
    static constexpr VariantText text{"BadEncoding", "data in secure storage is not UTF-8 encoded"};
  };
  // The service or the account is empty, or holds a NUL.
  struct Invalid {
    std::string message;
    static constexpr VariantText text{"Invalid"};
    Fields fields() const { return {{"message", errors::debug_field(message)}}; }
    std::string display() const { return "invalid keychain entry: " + message; }
  };
  // Any other failure the secret store reported (locked, refused, ...).
  struct PlatformFailure {
    std::string message;
    std::optional<util::KnownCause> known = std::nullopt;
    static constexpr VariantText text{"PlatformFailure"};
    Fields fields() const { return {{"message", errors::debug_field(message)}}; }
    std::string display() const { return "platform secure storage failure: " + message; }
    std::optional<util::KnownCause> known_cause() const { return known; }
  };
  using Variant = std::variant<NoEntry, NoStorageAccess, BadEncoding, Invalid, PlatformFailure>;
};

// Failures of the keychain. None names a cause; known_cause() is the remedy
// the command line can name, from the variant and where the keychain failed,
// never from the store's message.
class KeychainErrors : public errors::ErrorEnum<KeychainErrorsVariants> {
 public:
  using ErrorEnum::ErrorEnum;

  bool is_no_entry() const { return std::holds_alternative<NoEntry>(variant()); }
};

// One item store keyed by (service, account).
class KeychainTrait {
 public:
  virtual ~KeychainTrait() = default;

  // The data of the item, or nullopt when there is none (absence is a value,
  // not an error). Errors: NoStorageAccess, BadEncoding (the data is not
  // UTF-8), Invalid, PlatformFailure. The caller owns the returned Secret.
  [[nodiscard]] virtual std::expected<std::optional<util::Secret>, KeychainErrors> get(
      std::string_view service, std::string_view account) = 0;

  // Stores `data` as the item's data: the data of an existing item is
  // replaced in place, else a new item is added. Errors: NoStorageAccess,
  // Invalid, PlatformFailure.
  [[nodiscard]] virtual std::expected<void, KeychainErrors> set(std::string_view service,
                                                                std::string_view account,
                                                                const util::Secret& data) = 0;

  // Removes the item. A missing item is the error NoEntry; other errors:
  // NoStorageAccess, Invalid, PlatformFailure.
  [[nodiscard]] virtual std::expected<void, KeychainErrors> remove(std::string_view service,
                                                                   std::string_view account) = 0;
};

// The freedesktop Secret Service through libsecret, default collection.
class SecretServiceKeychain final : public KeychainTrait {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeLimit{30'000};

  explicit SecretServiceKeychain(std::chrono::milliseconds time_limit = kDefaultTimeLimit)
      : time_limit_(time_limit) {}

  [[nodiscard]] std::expected<std::optional<util::Secret>, KeychainErrors> get(
      std::string_view service, std::string_view account) override;
  [[nodiscard]] std::expected<void, KeychainErrors> set(std::string_view service,
                                                        std::string_view account,
                                                        const util::Secret& data) override;
  [[nodiscard]] std::expected<void, KeychainErrors> remove(std::string_view service,
                                                           std::string_view account) override;

  // The process-wide instance.
  static SecretServiceKeychain& instance();

  // Runs at the start of every operation, inside its time limit, with a
  // query that turns true once the limit has passed: a test stands in for a
  // Secret Service that never answers by waiting for it.
  using Stall = std::function<void(const std::function<bool()>& limit_passed)>;
  void set_stall_for_testing(Stall stall) { stall_ = std::move(stall); }

 private:
  template <typename T, typename Op>
  std::expected<T, KeychainErrors> within_time_limit(Op op);

  std::chrono::milliseconds time_limit_;
  Stall stall_;
};

}  // namespace tarvik::platform
