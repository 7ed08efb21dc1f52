// An in-memory keychain for tests: behaves like the real one (items keyed by
// service and account, replace in place, NoEntry on removing a missing
// item), counts calls, and fails the next call when a test asks.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "platform/keychain.hpp"

namespace tarvik::testing {

class FakeKeychain final : public platform::KeychainTrait {
 public:
  using Key = std::pair<std::string, std::string>;  // (service, account)

  // The next call of any method fails with `e` and changes nothing.
  void fail_next(platform::KeychainErrors e) {
    std::lock_guard l(mu_);
    fail_next_ = std::move(e);
  }
  int calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  // The stored data as text, for assertions.
  std::optional<std::string> stored(const std::string& service, const std::string& account) const {
    std::lock_guard l(mu_);
    auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return std::string(it->second.expose_text());
  }
  void put(const std::string& service, const std::string& account, std::string_view data) {
    std::lock_guard l(mu_);
    items_.insert_or_assign(Key{service, account}, util::Secret::from_text(data));
  }

  // A failure asked for is copied out, not moved: g++ 12 takes the strings
  // of a moved KeychainErrors for uninitialised (a false
  // -Wmaybe-uninitialized in the Release build).
  std::expected<std::optional<util::Secret>, platform::KeychainErrors> get(std::string_view service,
                                                                          std::string_view account) override {
    std::lock_guard l(mu_);
    ++calls_;
    if (auto e = std::exchange(fail_next_, std::nullopt)) return std::unexpected(*e);
    auto it = items_.find(Key{service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  std::expected<void, platform::KeychainErrors> set(std::string_view service, std::string_view account,
                                                    const util::Secret& data) override {
    std::lock_guard l(mu_);
    ++calls_;
    if (auto e = std::exchange(fail_next_, std::nullopt)) return std::unexpected(*e);
    items_.insert_or_assign(Key{service, account}, data);
    return {};
  }
  std::expected<void, platform::KeychainErrors> remove(std::string_view service,
                                                       std::string_view account) override {
    std::lock_guard l(mu_);
    ++calls_;
    if (auto e = std::exchange(fail_next_, std::nullopt)) return std::unexpected(*e);
    if (items_.erase(Key{service, account}) == 0) {
      return std::unexpected(platform::KeychainErrors::NoEntry{});
    }
    return {};
  }

 private:
  mutable std::mutex mu_;
  std::map<Key, util::Secret, std::less<>> items_;               // guarded by mu_
  std::optional<platform::KeychainErrors> fail_next_;           // guarded by mu_
  int calls_ = 0;                                               // guarded by mu_
};

}  // namespace tarvik::testing
