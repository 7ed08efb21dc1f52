// The real binary against the test service: a name that is not UTF-8 (as
// old archives and shares give, in Latin-1) is never taken for a deletion.
// The item is left out with one sync error that names it, bytes escaped,
// and asks for a new name; while it stands, nothing of its group is deleted
// on the service.
#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/helper_process.hpp"
#include "e2e/one_group_account.hpp"
#include "support/helper_session.hpp"
#include "support/test_service.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServiceEndpoint;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using testing::read_file;
using testing::write_file;

constexpr auto kWait = 90s;
const std::string kLatin1 = "Caf\xe9";  // "Café" in Latin-1

using testing::Listing;

class UnreadableName : public testing::OneGroupAccount {
 public:
  // One `sync`; its exit status is not looked at here (a pass with item
  // errors has its own rule for that).
  std::string pass() {
    testing::Running run(testing::keyring_session_argv({"sync", "g1"}), testing::helper_env(dir_, server_));
    EXPECT_TRUE(run.wait_exit(kWait).has_value()) << run.output();
    EXPECT_THAT(run.output(), HasSubstr("sync completed")) << run.output();
    return run.output();
  }

  fs::path local(const std::string& relative) const { return dir_.at("home/tarvik/Space/Team/" + relative); }

  // The recorded sync error for the item: one in all, naming its escaped
  // path and asking for a new name.
  static void expect_one_error_naming(const std::string& out, const std::string& escaped_relative) {
    EXPECT_THAT(out, HasSubstr("sync state  errors: 1")) << out;
    EXPECT_THAT(out, HasSubstr("Space/Team/" + escaped_relative + "\" is not UTF-8 and cannot be synced: rename it"))
        << out;
  }
};

// A synced folder renamed to a Latin-1 name: its old name is missing, and
// its content with it, yet nothing goes on the service; renamed back,
// nothing changes there either.
TEST_F(UnreadableName, AFolderRenamedToALatin1NameIsKeptOnTheServiceAndRenamedBackChangesNothing) {
  const auto docs = service_.add_folder("r1", "Docs");
  service_.add_file(docs, "a.txt", "alpha");
  service_.add_file(docs, "b.txt", "beta");
  service_.add_file("r1", "top.txt", "top");
  store_token();
  pass();
  const Listing synced = service_listing();

  fs::rename(local("Docs"), local(kLatin1));
  service_.clear_requests();
  const auto out = pass();
  EXPECT_EQ(service_listing(), synced) << out;
  EXPECT_EQ(changing_requests(), 0u) << out;
  expect_one_error_naming(out, "Caf\\xe9");
  EXPECT_EQ(read_file(local(kLatin1 + "/a.txt")), "alpha");
  EXPECT_FALSE(fs::exists(local("Docs"))) << "nothing came down again beside the renamed folder";
  EXPECT_THAT(trashed(), IsEmpty());

  fs::rename(local(kLatin1), local("Docs"));
  service_.clear_requests();
  const auto back = pass();
  EXPECT_EQ(service_.requests(ServiceEndpoint::DeleteNode).size(), 0u) << back;
  EXPECT_EQ(service_.requests(ServiceEndpoint::InitiateUpload).size(), 0u) << back;
  EXPECT_EQ(service_.node(docs)->name, "Docs");
  EXPECT_EQ(read_file(local("Docs/b.txt")), "beta");
}

// A new file with a Latin-1 name, beside a new file with a good one: one
// error for it, nothing of it uploaded; the other file goes up.
TEST_F(UnreadableName, ANewFileWithALatin1NameIsNeverUploadedAndSaysSo) {
  const auto docs = service_.add_folder("r1", "Docs");
  store_token();
  pass();

  write_file(local("Docs/" + kLatin1 + ".txt"), "latin");
  write_file(local("Docs/good.txt"), "good");
  service_.clear_requests();
  const auto out = pass();
  expect_one_error_naming(out, "Docs/Caf\\xe9.txt");
  EXPECT_EQ(service_listing(), (Listing{{"Team", "/"}, {"Team/Docs", "/"}, {"Team/Docs/good.txt", "good"}})) << out;
  EXPECT_EQ(service_.requests(ServiceEndpoint::InitiateUpload).size(), 1u) << out;
  EXPECT_EQ(read_file(local("Docs/" + kLatin1 + ".txt")), "latin");
  EXPECT_TRUE(service_.node(docs).has_value());
}

}  // namespace
}  // namespace tarvik
