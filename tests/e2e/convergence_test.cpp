// Changes made on both sides between two passes of the real binary against
// the test service: after one pass both sides hold the same tree and
// contents, the expected names win, a change made on one side only is never
// a conflict, and a second pass changes nothing and downloads nothing.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "client/impl.hpp"
#include "e2e/helper_process.hpp"
#include "e2e/one_group_account.hpp"
#include "support/helper_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace tarvik {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ServiceEndpoint;
using ::testing::HasSubstr;

using testing::read_file;
using testing::write_file;

// Paths below a space folder, each with its content ("/" for a folder).
using testing::Listing;
// Service node ids by a short name.
using Ids = std::map<std::string, std::string>;

class Convergence : public testing::OneGroupAccount {
 public:
  // Runs the helper with `args`; its status and merged output.
  std::pair<int, std::string> helper(const std::vector<std::string>& args) {
    testing::Running run(testing::keyring_session_argv(args), testing::helper_env(dir_, server_));
    auto status = run.wait_exit(90s);
    return {status.value_or(-1), run.output()};
  }

  // One pass; its output is kept for failure messages.
  std::string pass() {
    auto [status, out] = helper({"sync"});
    EXPECT_EQ(status, 0) << out;
    EXPECT_THAT(out, HasSubstr("sync completed")) << out;
    return out;
  }

  void edit_remote(const std::string& id, const std::string& content) {
    testing::edit_on_service(service_, id, content);
  }
  void move_remote(const std::string& id, const std::string& parent, const std::string& name) {
    ASSERT_TRUE(peer().rename_node(id, parent, name).has_value());
  }

  fs::path local(const std::string& relative) const { return dir_.at("home/tarvik/Space/Team/" + relative); }
  // A local edit, stamped a little later so the pass sees it whatever the clock's grain.
  void edit_local(const std::string& relative, const std::string& content) {
    write_file(local(relative), content);
    fs::last_write_time(local(relative), fs::file_time_type::clock::now() + 5s);
  }

  Listing service_listing() const {
    Listing out;
    for (const auto& node : service_.nodes()) {
      if (node.space_id != "s1") continue;
      const auto rpath = service_.rpath(node.id);
      if (!rpath) continue;
      out[*rpath] = node.type == testing::kFile ? node.content : "/";
    }
    return out;
  }
  // The requests of the last pass that changed the service or downloaded.
  std::size_t changing_requests() const {
    std::size_t n = 0;
    for (auto endpoint : {ServiceEndpoint::Download, ServiceEndpoint::InitiateUpload, ServiceEndpoint::UploadChunk,
                          ServiceEndpoint::NewVersion, ServiceEndpoint::CreateNode, ServiceEndpoint::RenameNode,
                          ServiceEndpoint::DeleteNode}) {
      n += service_.requests(endpoint).size();
    }
    return n;
  }
};

// A move made alike on both sides while a conflict elsewhere stays open (so
// the end-of-pass repair never runs): the rows follow the moved item in that
// pass, and a later deletion on the service there is a deletion, not a
// conflict, and never brings anything back on the service.
struct AlikeCase {
  const char* name;
  // Moves alike on both sides; deletes on the service after the first pass.
  std::function<void(Convergence&, const Ids&)> move;
  std::function<void(Convergence&, const Ids&)> remove;
  // What the group folder holds after the deletion, besides top.txt.
  Listing kept;
  // What the Trash holds after it (paths below its files folder).
  Listing trashed;
};

// A row is shown by its name, not by a dump of its bytes.
void PrintTo(const AlikeCase& c, std::ostream* os) { *os << c.name; }

class ConvergenceAlike : public Convergence, public ::testing::WithParamInterface<AlikeCase> {};

TEST_P(ConvergenceAlike, RowsFollowAMoveMadeAlikeWhileAConflictStaysOpen) {
  const auto& c = GetParam();
  const auto d = service_.add_folder("r1", "D");
  const Ids ids = {
      {"D", d}, {"x", service_.add_file(d, "x.txt", "ex")}, {"y", service_.add_file(d, "y.txt", "why")}};
  const auto top = service_.add_file("r1", "top.txt", "top");
  store_token();
  ASSERT_EQ(helper({"sync", "g1"}).first, 0);

  c.move(*this, ids);
  edit_local("top.txt", "top, mine");
  edit_remote(top, "top, theirs");
  EXPECT_THAT(pass(), HasSubstr("sync state conflicts: 1"));

  c.remove(*this, ids);
  const auto out = pass();
  EXPECT_THAT(out, HasSubstr("sync state conflicts: 1"));
  Listing expected = {{"Team", "/"}, {"Team/top.txt", "top, mine"}};
  for (const auto& [path, content] : c.kept) expected["Team/" + path] = content;
  EXPECT_EQ(local_listing(), expected) << out;
  expected["Team/top.txt"] = "top, theirs";
  EXPECT_EQ(service_listing(), expected) << out;
  Listing trashed;
  const fs::path bin = dir_.at("data/Trash/files");
  std::error_code absent;  // no Trash yet: nothing trashed
  for (const auto& item : fs::recursive_directory_iterator(bin, fs::directory_options::none, absent)) {
    trashed[fs::relative(item.path(), bin).string()] = item.is_directory() ? "/" : read_file(item.path());
  }
  EXPECT_EQ(trashed, c.trashed) << out;
}

const AlikeCase kAlikeCases[] = {
    {"folder_renamed_then_a_file_in_it_deleted_on_the_service",
     [](Convergence& t, const Ids& ids) {
       fs::rename(t.local("D"), t.local("E"));
       t.move_remote(ids.at("D"), "r1", "E");
     },
     [](Convergence& t, const Ids& ids) { ASSERT_TRUE(t.peer().delete_node(ids.at("y")).has_value()); },
     {{"E", "/"}, {"E/x.txt", "ex"}},
     {{"y.txt", "why"}}},
    {"folder_renamed_then_deleted_on_the_service",
     [](Convergence& t, const Ids& ids) {
       fs::rename(t.local("D"), t.local("E"));
       t.move_remote(ids.at("D"), "r1", "E");
     },
     [](Convergence& t, const Ids& ids) { ASSERT_TRUE(t.peer().delete_node(ids.at("D")).has_value()); },
     {},
     {{"E", "/"}, {"E/x.txt", "ex"}, {"E/y.txt", "why"}}},
    {"file_moved_then_deleted_on_the_service",
     [](Convergence& t, const Ids& ids) {
       fs::rename(t.local("D/x.txt"), t.local("x2.txt"));
       t.move_remote(ids.at("x"), "r1", "x2.txt");
     },
     [](Convergence& t, const Ids& ids) { ASSERT_TRUE(t.peer().delete_node(ids.at("x")).has_value()); },
     {{"D", "/"}, {"D/y.txt", "why"}},
     {{"x2.txt", "ex"}}},
};

INSTANTIATE_TEST_SUITE_P(Cases, ConvergenceAlike, ::testing::ValuesIn(kAlikeCases),
                         [](const auto& info) { return std::string(info.param.name); });

struct Situation {
  const char* name;
  // The service's content before the first pass; returns the ids by name.
  std::function<std::map<std::string, std::string>(testing::TestService&)> seed;
  // Changes on both sides between the passes.
  std::function<void(Convergence&, const std::map<std::string, std::string>&)> change;
  // What the tree holds after one pass (paths below the group folder).
  Listing expected;
  // A line the pass logs, if any.
  const char* logged = nullptr;
};

// A row is shown by its name, not by a dump of its bytes.
void PrintTo(const Situation& c, std::ostream* os) { *os << c.name; }

class ConvergenceTable : public Convergence, public ::testing::WithParamInterface<Situation> {};

TEST_P(ConvergenceTable, SettlesInOnePassWithoutMadeUpConflicts) {
  const auto& situation = GetParam();
  const auto ids = situation.seed(service_);
  store_token();
  auto first = helper({"sync", "g1"});
  ASSERT_EQ(first.first, 0) << first.second;
  situation.change(*this, ids);
  service_.clear_requests();

  const auto out = pass();
  EXPECT_THAT(out, HasSubstr("sync state conflicts: 0")) << out;
  if (situation.logged) {
    EXPECT_THAT(out, HasSubstr(situation.logged));
  }
  Listing expected = {{"Team", "/"}};
  for (const auto& [path, content] : situation.expected) expected["Team/" + path] = content;
  EXPECT_EQ(service_listing(), expected) << out;
  EXPECT_EQ(local_listing(), expected) << out;

  service_.clear_requests();
  const auto second = pass();
  EXPECT_EQ(changing_requests(), 0u) << second;
  EXPECT_THAT(second, HasSubstr("sync state conflicts: 0")) << second;
  EXPECT_EQ(service_listing(), expected) << second;
  EXPECT_EQ(local_listing(), expected) << second;
}

const Situation kSituations[] = {
    {"crossed_renames_with_an_edit_on_the_service",
     [](testing::TestService& s) { return Ids{{"x", s.add_file("r1", "x.txt", "one")}}; },
     [](Convergence& t, const Ids& ids) {
       fs::rename(t.local("x.txt"), t.local("x2.txt"));
       t.edit_remote(ids.at("x"), "one, edited elsewhere");
       t.move_remote(ids.at("x"), "r1", "x3.txt");
     },
     {{"x3.txt", "one, edited elsewhere"}},
     "moved on both sides: keeping the service's place Team/x3.txt and giving up the local place Team/x2.txt"},
    {"folder_renamed_locally_while_a_file_in_it_is_edited_and_moved_out_on_the_service",
     [](testing::TestService& s) {
       const auto d = s.add_folder("r1", "D");
       return Ids{{"D", d}, {"x", s.add_file(d, "x.txt", "ex")}, {"y", s.add_file(d, "y.txt", "why")}};
     },
     [](Convergence& t, const Ids& ids) {
       fs::rename(t.local("D"), t.local("E"));
       t.edit_remote(ids.at("x"), "ex, edited elsewhere");
       t.move_remote(ids.at("x"), "r1", "x.txt");
     },
     {{"E", "/"}, {"E/y.txt", "why"}, {"x.txt", "ex, edited elsewhere"}}},
    {"subfolder_renamed_and_file_edited_locally_while_the_service_renames_the_top_folder",
     [](testing::TestService& s) {
       const auto p = s.add_folder("r1", "P");
       const auto q = s.add_folder(p, "Q");
       const auto g = s.add_folder(q, "G");
       return Ids{{"P", p}, {"x", s.add_file(g, "x.txt", "ex")}};
     },
     [](Convergence& t, const Ids& ids) {
       fs::rename(t.local("P/Q"), t.local("P/R"));
       t.edit_local("P/R/G/x.txt", "ex, edited here");
       t.move_remote(ids.at("P"), "r1", "P2");
     },
     // Both renames stand: the colleague's of the top folder, and this
     // computer's of the subfolder (its row is the evidence).
     {{"P2", "/"}, {"P2/R", "/"}, {"P2/R/G", "/"}, {"P2/R/G/x.txt", "ex, edited here"}}},
    {"folder_renamed_alike_on_both_sides_with_an_edit_on_the_service",
     [](testing::TestService& s) {
       const auto d = s.add_folder("r1", "D");
       return Ids{{"D", d}, {"x", s.add_file(d, "x.txt", "ex")}, {"y", s.add_file(d, "y.txt", "why")}};
     },
     [](Convergence& t, const Ids& ids) {
       fs::rename(t.local("D"), t.local("E"));
       t.move_remote(ids.at("D"), "r1", "E");
       t.edit_remote(ids.at("x"), "ex, edited elsewhere");
     },
     {{"E", "/"}, {"E/x.txt", "ex, edited elsewhere"}, {"E/y.txt", "why"}}},
};

INSTANTIATE_TEST_SUITE_P(Situations, ConvergenceTable, ::testing::ValuesIn(kSituations),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarvik
