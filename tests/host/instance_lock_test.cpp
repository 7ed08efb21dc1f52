// The instance lock over real folders: flock locks belong to an open file,
// so two locks taken in one process conflict as two processes would.
#include "host/instance_lock.hpp"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace tarvik::sync_service {
namespace {

namespace fs = std::filesystem;
constexpr const char* kHeld = "another tarvik-helper is already running for this user";

// Two helpers with different data folders share one sync root: the second
// is refused with the message of a second helper, and gets the root once
// the first has gone.
TEST(InstanceLock, OneHelperPerSyncRootWhateverItsDataFolder) {
  testing::TempDir dir;
  fs::create_directories(dir.at("root"));
  auto first = InstanceLock::acquire(dir.at("data1"));
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(first->lock_sync_root(dir.at("root")).has_value());
  EXPECT_TRUE(first->holds_sync_root());

  {
    auto second = InstanceLock::acquire(dir.at("data2"));
    ASSERT_TRUE(second.has_value()) << "another data folder has its own lock file";
    auto refused = second->lock_sync_root(dir.at("root"));
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().display(), kHeld);
    EXPECT_FALSE(second->holds_sync_root());
    auto same_data = InstanceLock::acquire(dir.at("data1"));
    ASSERT_FALSE(same_data.has_value());
    EXPECT_EQ(same_data.error().display(), kHeld);
  }

  { [[maybe_unused]] auto gone = std::move(*first); }
  auto later = InstanceLock::acquire(dir.at("data2"));
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(later->lock_sync_root(dir.at("root")).has_value());
}

}  // namespace
}  // namespace tarvik::sync_service
