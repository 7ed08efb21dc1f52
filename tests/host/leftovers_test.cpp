/*
 * Runs remove_left_staging over real temporary folders and compares both the disk and the exact
 * log records, first with a staging folder beside entries that must survive, then with paths that
 * hold no readable folder.
 */
#include "host/leftovers.hpp"

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarvik::sync_service {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(RemoveLeftStaging, RemovesOnlyStagingFoldersAndLogsWhatItCannotDo) {
  testing::TempDir dir;
  const std::string data = dir.at("data");
  fs::create_directories(data + "/tarvik-app-queue-k1ll3d");
  std::ofstream(data + "/tarvik-app-queue-k1ll3d/partial") << "half";
  fs::create_directories(data + "/dbs");
  // This plain file shares the start of its name with the staging folder, so its survival shows
  // that the name alone does not decide a removal.
  std::ofstream(data + "/tarvik-app-queue-file") << "not a folder";
  {
    testing::LogCapture log("tarvik_helper::sync_service=info");
    remove_left_staging(data);
    // ElementsAre asks for exactly one record, so a line about dbs or about the plain file would
    // fail here too.
    EXPECT_THAT(log.records(), ElementsAre("INFO tarvik_helper::sync_service: removed the staging folder " + data +
                                           "/tarvik-app-queue-k1ll3d left by an earlier run"));
  }
  EXPECT_FALSE(fs::exists(data + "/tarvik-app-queue-k1ll3d"));
  EXPECT_TRUE(fs::exists(data + "/dbs"));
  EXPECT_TRUE(fs::exists(data + "/tarvik-app-queue-file"));

  struct Case {
    std::string name;
    std::string folder;
    bool logged;
  };
  // Listing a plain file as a folder fails with ENOTDIR, number 20 on Linux, even for root. Taking
  // away the folder's permissions would not stop root.
  std::ofstream(dir.at("a file")) << "x";
  const Case cases[] = {
      {"no data folder yet", dir.at("missing"), false},
      {"a data folder that cannot be listed", dir.at("a file"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture log("tarvik_helper::sync_service=info");
    remove_left_staging(c.folder);
    if (!c.logged) {
      EXPECT_THAT(log.records(), IsEmpty());
      continue;
    }
    EXPECT_THAT(log.records(),
                ElementsAre("WARN tarvik_helper::sync_service: cannot look for staging folders left by an earlier "
                            "run in " + c.folder + ": Not a directory (os error 20)"));
  }
}

}  // namespace
}  // namespace tarvik::sync_service
