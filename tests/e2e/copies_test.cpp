// The real binary against the test service: a copy made with its
// attributes (`cp -a`) carries the node id of its original. A node has at
// most one local holder, the item at its row's path (with none there, none
// of them): every other item is a copy, uploaded as a new file, and a copy
// never joins the original's conflict.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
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

using testing::Listing;

class Copies;

struct CopyCase {
  const char* name;
  // What the user (and a colleague) do after the first pass.
  std::function<void(Copies&)> act;
  std::size_t conflicts;  // the real conflicts
  Listing copies;         // each copy with its content: on the service after one pass
  std::string in_conflict = {};  // the original's path while its conflict is open (both versions kept apart)
};

class Copies : public testing::OneGroupAccount, public ::testing::WithParamInterface<CopyCase> {
 public:
  std::string pass() {
    testing::Running run(testing::keyring_session_argv({"sync", "g1"}), testing::helper_env(dir_, server_));
    EXPECT_TRUE(run.wait_exit(kWait).has_value()) << run.output();
    EXPECT_THAT(run.output(), HasSubstr("sync completed")) << run.output();
    return run.output();
  }
  fs::path local(const std::string& relative) const { return dir_.at("home/tarvik/Space/Team/" + relative); }
  void cp_a(const std::string& from, const std::string& to) const {
    const auto command = fmt::format("cp -a '{}' '{}'", local(from).string(), local(to).string());
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }
  void change(const std::string& relative, const std::string& content) const {
    write_file(local(relative), content);
    fs::last_write_time(local(relative), fs::file_time_type::clock::now() + 5s);
  }
  Listing service_listing() const {
    Listing out;
    for (const auto& node : service_.nodes()) {
      const auto rpath = service_.rpath(node.id);
      if (node.space_id == "s1" && rpath && node.type == testing::kFile) out[*rpath] = node.content;
    }
    return out;
  }
  Listing local_files() const {
    Listing out;
    const fs::path root = dir_.at("home/tarvik/Space");
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      if (item.is_regular_file()) out[fs::relative(item.path(), root).string()] = read_file(item.path());
    }
    return out;
  }

  std::string docs_;
  std::string a_;
};

void PrintTo(const CopyCase& c, std::ostream* os) { *os << c.name; }

TEST_P(Copies, EveryCopyIsUploadedAndOnlyRealConflictsAreRecorded) {
  const auto& c = GetParam();
  docs_ = service_.add_folder("r1", "docs");
  service_.add_folder("r1", "other");
  a_ = service_.add_file(docs_, "a.txt", "alpha");
  store_token();
  pass();

  c.act(*this);
  service_.clear_requests();
  const auto out = pass();
  const auto on_service = service_listing();
  for (const auto& [path, content] : c.copies) {
    ASSERT_TRUE(on_service.contains("Team/" + path)) << path << "\n" << out;
    EXPECT_EQ(on_service.at("Team/" + path), content) << path;
  }
  EXPECT_THAT(out, HasSubstr(fmt::format("sync state conflicts: {}", c.conflicts))) << out;
  if (!c.in_conflict.empty()) {
    EXPECT_EQ(read_file(local(c.in_conflict)), "mine");
    EXPECT_EQ(on_service.at("Team/" + c.in_conflict), "theirs");
  }

  // Nothing of this computer is lost: every local file stands on the
  // service, with its content, once the next pass has run.
  const auto again = pass();
  const auto later = service_listing();
  for (const auto& [path, content] : local_files()) {
    if (!c.in_conflict.empty() && path == "Team/" + c.in_conflict) continue;
    ASSERT_TRUE(later.contains(path)) << path << "\n" << again;
    EXPECT_EQ(later.at(path), content) << path;
  }
}

const CopyCase kCopyCases[] = {
    {"OriginalRenamed",
     [](Copies& t) {
       fs::rename(t.local("docs/a.txt"), t.local("docs/b.txt"));
       t.cp_a("docs/b.txt", "docs/c.txt");
     },
     0,
     {{"docs/b.txt", "alpha"}, {"docs/c.txt", "alpha"}}},
    {"OriginalMoved",
     [](Copies& t) {
       fs::rename(t.local("docs/a.txt"), t.local("other/a.txt"));
       t.cp_a("other/a.txt", "docs/c.txt");
     },
     0,
     {{"other/a.txt", "alpha"}, {"docs/c.txt", "alpha"}}},
    {"OriginalInAConflict",
     [](Copies& t) {
       t.change("docs/a.txt", "mine");
       auto node = t.service_.node(t.a_).value();
       node.content = "theirs";
       node.size.reset();
       node.created = "2025-03-02T09:00:00Z";
       t.service_.add_node(node);
       t.cp_a("docs/a.txt", "docs/c.txt");
     },
     1,
     {{"docs/c.txt", "mine"}},
     "docs/a.txt"},
    {"OriginalRenamedAndDeletedOnTheService",
     [](Copies& t) {
       fs::rename(t.local("docs/a.txt"), t.local("docs/b.txt"));
       t.cp_a("docs/b.txt", "docs/c.txt");
       ASSERT_TRUE(t.peer().delete_node(t.a_).has_value());
     },
     0,
     {{"docs/b.txt", "alpha"}, {"docs/c.txt", "alpha"}}},
    {"FolderMovedOnBothSides",
     [](Copies& t) {
       fs::rename(t.local("docs"), t.local("mine"));
       ASSERT_TRUE(t.peer().rename_node(t.docs_, "r1", "theirs").has_value());
       t.cp_a("mine", "copy");
     },
     0,
     {{"copy/a.txt", "alpha"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, Copies, ::testing::ValuesIn(kCopyCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvik
