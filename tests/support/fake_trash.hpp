// A Trash for tests: moves items into a folder of the test's choosing (so a
// test can see what was trashed and that it still exists), counts calls, and
// refuses chosen paths or every call when a test asks.
#pragma once

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "platform/trash.hpp"

namespace tarvik::testing {

class FakeTrash final : public platform::TrashTrait {
 public:
  // Trashed items are moved into `bin` (created when missing), named
  // "<n>-<file name>" so that equal names do not collide.
  explicit FakeTrash(std::filesystem::path bin) : bin_(std::move(bin)) {
    std::filesystem::create_directories(bin_);
  }

  void refuse_all(bool refuse) {
    std::lock_guard l(mu_);
    refuse_all_ = refuse;
  }
  void refuse(std::string path) {
    std::lock_guard l(mu_);
    refused_.insert(std::move(path));
  }
  // The paths given to trash(), in call order, whether refused or not.
  std::vector<std::string> calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  // The paths actually moved to the bin, in order.
  std::vector<std::string> trashed() const {
    std::lock_guard l(mu_);
    return trashed_;
  }
  const std::filesystem::path& bin() const { return bin_; }

  std::expected<void, platform::TrashError> trash(std::string_view path) override {
    std::lock_guard l(mu_);
    std::string p(path);
    calls_.push_back(p);
    if (refuse_all_ || refused_.contains(p)) {
      return std::unexpected(platform::TrashError{p, "the Trash refused " + p});
    }
    auto target = bin_ / (std::to_string(calls_.size()) + "-" + std::filesystem::path(p).filename().string());
    if (std::rename(p.c_str(), target.c_str()) != 0) {
      return std::unexpected(platform::TrashError{p, "cannot move " + p + " to the Trash"});
    }
    trashed_.push_back(p);
    return {};
  }

 private:
  std::filesystem::path bin_;
  mutable std::mutex mu_;
  bool refuse_all_ = false;           // guarded by mu_
  std::set<std::string> refused_;     // guarded by mu_
  std::vector<std::string> calls_;    // guarded by mu_
  std::vector<std::string> trashed_;  // guarded by mu_
};

}  // namespace tarvik::testing
