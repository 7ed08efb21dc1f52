// The instance lock over real folders: flock locks belong to an open file,
// so two locks taken in one process conflict as two processes would.
#include "host/instance_lock.hpp"

#include <unistd.h>

#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common.hpp"
#include "db.hpp"
#include "support/temp_dir.hpp"
#include "util/sqlite.hpp"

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
    // The holder is named: its process (this one) and the file it locks.
    EXPECT_EQ(refused.error().display(),
              fmt::format("{} (process {} holds the lock on \"{}\")", kHeld, ::getpid(), dir.at("root")));
    EXPECT_FALSE(second->holds_sync_root());
    auto same_data = InstanceLock::acquire(dir.at("data1"));
    ASSERT_FALSE(same_data.has_value());
    EXPECT_EQ(same_data.error().display(), fmt::format("{} (process {} holds the lock on \"{}\")", kHeld,
                                                       ::getpid(), dir.at("data1") + "/tarvik-helper.lock"));
  }

  { [[maybe_unused]] auto gone = std::move(*first); }
  auto later = InstanceLock::acquire(dir.at("data2"));
  ASSERT_TRUE(later.has_value());
  EXPECT_TRUE(later->lock_sync_root(dir.at("root")).has_value());
}

// The data folder holds the databases, the lock and staging copies: none of
// it is for other users, whatever the umask the helper was started with. The
// sync root is the user's own folder and keeps the umask.
TEST(DataFolder, PrivateWhateverTheUmaskWhileTheSyncRootKeepsIt) {
  struct Case {
    mode_t umask;
    bool made_before;  // the data folder left open by an earlier build
  };
  const Case cases[] = {{000, false}, {022, false}, {077, false}, {000, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "umask " << std::oct << c.umask << (c.made_before ? ", made before" : ""));
    testing::TempDir dir;
    const std::string data = dir.at("share/tarvik-app");
    if (c.made_before) {
      fs::create_directories(data);
      fs::permissions(data, fs::perms::all);
    }
    const mode_t before = ::umask(c.umask);
    auto lock = InstanceLock::acquire(data);
    db::DB db(data, false);
    auto app = db.tarvik_app();
    auto space = db.space("s1");
    auto root = common::create_directory(dir.at("home-tarvik"));
    ::umask(before);
    ASSERT_TRUE(lock.has_value()) << lock.error().display();
    ASSERT_TRUE(app.has_value()) << app.error().debug();
    ASSERT_TRUE(space.has_value()) << space.error().debug();
    ASSERT_TRUE(root.has_value());
    // A write makes SQLite's companions of the write-ahead log.
    auto connection = util::sqlite::Connection::open(*space);
    ASSERT_TRUE(connection.has_value());
    ASSERT_TRUE(connection->execute_batch("CREATE TABLE t (x); INSERT INTO t VALUES (1);").has_value());

    auto mode = [](const std::string& path) {
      struct stat st {};
      EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
      return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(data), 0700u);
    EXPECT_EQ(mode(data + "/dbs"), 0700u);
    EXPECT_EQ(mode(data + "/tarvik-helper.lock"), 0600u);
    for (const auto& file : {*app, *space, *space + "-wal", *space + "-shm"}) {
      SCOPED_TRACE(file);
      EXPECT_EQ(mode(file), 0600u);
    }
    if (!c.made_before) {
      EXPECT_EQ(mode(dir.at("share")), 0777u & ~c.umask) << "a parent is no folder of ours";
    }
    EXPECT_EQ(mode(dir.at("home-tarvik")), 0777u & ~c.umask);
  }
}

}  // namespace
}  // namespace tarvik::sync_service
