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
  std::string pass(const std::vector<std::string>& groups = {"g1"}) {
    std::vector<std::string> args{"sync"};
    args.insert(args.end(), groups.begin(), groups.end());
    testing::Running run(testing::keyring_session_argv(args), testing::helper_env(dir_, server_));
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

// A file and a folder moved into another group under a Latin-1 name: their
// old places are missing, yet nothing is deleted on the service (a group
// holding no unreadable name of its own); each item has one error naming it
// and the node it holds. Named readably again, each is its node moved
// there: one move on the service each, no new node.
TEST_F(UnreadableName, NodesMovedIntoAnotherGroupUnderALatin1NameAreNeverDeleted) {
  service_.add_group(testing::make_group("g2", "Media", "r2", "s1"));
  const auto docs = service_.add_folder("r1", "Docs");
  const auto a = service_.add_file(docs, "a.txt", "alpha");
  const auto sub = service_.add_folder(docs, "sub");
  const auto in_sub = service_.add_file(sub, "x.txt", "in sub");
  service_.add_file("r2", "m.txt", "media");
  store_token();
  pass({"g1", "g2"});
  const fs::path team = dir_.at("home/tarvik/Space/Team");
  const fs::path media = dir_.at("home/tarvik/Space/Media");
  ASSERT_EQ(read_file(media / "m.txt"), "media");
  const Listing synced = service_listing();

  fs::rename(team / "Docs/a.txt", media / (kLatin1 + ".txt"));
  fs::rename(team / "Docs/sub", media / kLatin1);
  service_.clear_requests();
  const auto out = pass({"g1", "g2"});
  EXPECT_EQ(service_.requests(ServiceEndpoint::DeleteNode).size(), 0u) << out;
  EXPECT_EQ(service_listing(), synced) << out;
  EXPECT_THAT(out, HasSubstr("sync state  errors: 2")) << out;
  EXPECT_THAT(out, HasSubstr("Space/Media/Caf\\xe9.txt\" is not UTF-8 and cannot be synced: rename it; it holds the node " + a))
      << out;
  EXPECT_THAT(out, HasSubstr("Space/Media/Caf\\xe9\" is not UTF-8 and cannot be synced: rename it; it holds the node " + sub))
      << out;
  EXPECT_THAT(trashed(), IsEmpty());

  fs::rename(media / (kLatin1 + ".txt"), media / "a.txt");
  fs::rename(media / kLatin1, media / "sub");
  service_.clear_requests();
  const auto back = pass({"g1", "g2"});
  EXPECT_EQ(service_.requests(ServiceEndpoint::DeleteNode).size(), 0u) << back;
  EXPECT_EQ(service_.requests(ServiceEndpoint::InitiateUpload).size(), 0u) << back;
  EXPECT_EQ(service_.requests(ServiceEndpoint::CreateNode).size(), 0u) << back;
  EXPECT_EQ(service_.requests(ServiceEndpoint::RenameNode).size(), 2u) << back;
  EXPECT_EQ(service_.rpath(a), "Media/a.txt");
  EXPECT_EQ(service_.rpath(sub), "Media/sub");
  EXPECT_EQ(service_.rpath(in_sub), "Media/sub/x.txt");
  EXPECT_EQ(read_file(media / "sub/x.txt"), "in sub");
}

}  // namespace
}  // namespace tarvik
