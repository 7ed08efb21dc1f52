/*
 * Drives the handlers of the service through direct calls on the fixture's object and checks three
 * things: the answer, what is left in the databases, and what was sent on the channels. The
 * settings tests store values in the application database and read the resulting status changes.
 * The list tests work on two spaces with one prepared set of groups, and on errors and conflicts
 * put in the shared sync state. One test runs the real mirror with a fake client and calls the
 * list handlers from inside its hooks. The stream tests publish on the status watch themselves and
 * drop its sender to play the end of the manager.
 */
#include "comm/impl.hpp"

#include <filesystem>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "comm/handler_fixture.hpp"
#include "dal/space.hpp"
#include "dal/tarvik.hpp"
#include "engine/sync_spaces_groups.hpp"

namespace tarvik::comm::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Adds short calls that build each settings request, so that a test reads as name and value. The
// application database is fresh for each test, since the fixture makes a new folder.
class SettingsTest : public HandlerFixture {
 protected:
  // Reads through a connection of its own instead of the handler, so a test sees what is stored
  // and not what the handler echoes. A failed lookup gives nullopt.
  std::optional<std::string> property(const std::string& name) {
    auto c = dal::TarvikDB::open(impl_->app_db_path());
    EXPECT_TRUE(c.has_value());
    auto v = dal::TarvikDB::get_property(*c, name);
    if (!v) return std::nullopt;
    return *v;
  }
  Unary<api::Property> get(const std::string& name) {
    api::GetPropertyRequest r;
    r.set_name(name);
    return impl_->get_property(r);
  }
  Unary<api::Property> set(const std::string& name, const std::string& value) {
    api::SetPropertyRequest r;
    r.set_name(name);
    r.set_value(value);
    return impl_->set_property(r);
  }
  Unary<api::Property> pause(bool value) {
    api::PauseAutomaticSyncRequest r;
    r.set_pause(value);
    return impl_->pause_automatic_sync(r);
  }
  Unary<api::AutoSyncLimitSetting> set_limit(bool enabled, const std::string& range) {
    api::AutoSyncLimitSetting r;
    r.set_enabled(enabled);
    r.set_range(range);
    return impl_->set_auto_sync_limit(r);
  }
};

// The leading 5 is the number of NOT_FOUND, as result_text prints the code before the message. A
// name stored with an empty value must answer OK, so the handler has to tell an empty value from a
// missing one.
TEST_F(SettingsTest, GetPropertyAnswersNotFoundUntilTheNameIsSetEvenToEmpty) {
  EXPECT_EQ(result_text(get("ui.theme")), "5: property ui.theme not found");
  ASSERT_EQ(result_text(set("ui.theme", "")), "OK");
  auto r = get("ui.theme");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->name(), "ui.theme");
  EXPECT_EQ(r->value(), "");
}

TEST_F(SettingsTest, SetPropertyEchoesAnyNameAndStoresTheValueUnchanged) {
  // The quote and the wildcards would do harm if a name were pasted into SQL or matched as a
  // pattern, and the value's outer blanks would be lost by trimming. The empty name is accepted
  // too.
  for (std::string name : {"", "a.b", "x'y%_"}) {
    SCOPED_TRACE(name);
    auto r = set(name, " v'1 ");
    ASSERT_TRUE(r.has_value()) << result_text(r);
    EXPECT_EQ(r->name(), name);
    EXPECT_EQ(r->value(), " v'1 ");
    EXPECT_EQ(property(name), " v'1 ");
  }
  // Only the pause flag is announced as a status change; these names must leave the channel empty.
  EXPECT_THAT(changes(), IsEmpty());
}

TEST_F(SettingsTest, SetPropertyRefusesTheSchemaVersion) {
  auto before = property("db.version");
  ASSERT_TRUE(before.has_value());
  auto r = set("db.version", "0");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, StatusCode::INVALID_ARGUMENT);
  // The version read before the call must still be there, so the refusal has to come before the
  // write.
  EXPECT_EQ(property("db.version"), before);
}

TEST_F(SettingsTest, SetPropertyOfThePauseFlagPublishesWhatTheSyncLoopWillObey) {
  struct Case {
    std::string value;
    std::string published;
  };
  // The stored text and the published flag can differ: "TRUE" is kept as it is but published as
  // Paused(false), because only the exact text "true" counts as paused.
  for (const Case& c : {Case{"true", "Paused(true)"}, Case{"false", "Paused(false)"}, Case{"TRUE", "Paused(false)"}}) {
    SCOPED_TRACE(c.value);
    ASSERT_EQ(result_text(set("sync.paused", c.value)), "OK");
    EXPECT_EQ(property("sync.paused"), c.value);
    EXPECT_THAT(changes(), ElementsAre(c.published));
  }
}

TEST_F(SettingsTest, PauseAutomaticSyncStoresAndPublishesTheFlag) {
  // The second false changes nothing in the database and must still be published. Each changes()
  // call empties the channel, so every round compares the changes of its own call alone.
  for (bool value : {true, false, false}) {
    SCOPED_TRACE(value);
    auto r = pause(value);
    ASSERT_TRUE(r.has_value()) << result_text(r);
    EXPECT_EQ(r->name(), "sync.paused");
    EXPECT_EQ(r->value(), value ? "true" : "false");
    EXPECT_EQ(property("sync.paused"), r->value());
    EXPECT_THAT(changes(), ElementsAre(fmt::format("Paused({})", value)));
  }
}

TEST_F(SettingsTest, AStoppedStatusManagerFailsThePauseButTheFlagIsStored) {
  // With the receiver closed, sending the change fails. The flag is written before it is sent, so
  // the caller gets an INTERNAL error (13) although the new value is already stored; the second
  // pair of checks shows the same for SetProperty.
  changes_rx_->close();
  EXPECT_EQ(result_text(pause(true)), "13: failed to update service status: SendError { .. }");
  EXPECT_EQ(property("sync.paused"), "true");
  EXPECT_EQ(result_text(set("sync.paused", "false")), "13: failed to update service status: SendError { .. }");
  EXPECT_EQ(property("sync.paused"), "false");
}

TEST_F(SettingsTest, GetAutoSyncLimitReadsOnlyExactTrueAsEnabled) {
  // Nothing has been stored yet, so this answer shows the defaults: disabled, with the range
  // 00:00-00:00.
  auto fresh = impl_->get_auto_sync_limit({});
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->enabled());
  EXPECT_EQ(fresh->range(), "00:00-00:00");
  for (std::string stored : {"TRUE", "1", "true "}) {
    SCOPED_TRACE(stored);
    // SetAutoSyncLimit takes a bool and so cannot store such texts; they are written straight into
    // the table. Each is close to "true" but not equal to it, and must read as disabled.
    exec_app(fmt::format("INSERT OR REPLACE INTO configuration VALUES ('sync.limit.enabled', '{}')", stored));
    auto r = impl_->get_auto_sync_limit({});
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->enabled());
  }
}

TEST_F(SettingsTest, SetAutoSyncLimitStoresAValidRangeAndEchoesIt) {
  auto r = set_limit(true, "22:30-06:00");
  ASSERT_TRUE(r.has_value()) << result_text(r);
  EXPECT_TRUE(r->enabled());
  EXPECT_EQ(r->range(), "22:30-06:00");
  // A second call reads the values back from the database, as the echo alone would not prove that
  // they were stored.
  auto back = impl_->get_auto_sync_limit({});
  ASSERT_TRUE(back.has_value());
  EXPECT_TRUE(back->enabled());
  EXPECT_EQ(back->range(), "22:30-06:00");
}

// Any range is stored as given and echoed, as SetProperty stores it; a range
// the sync loop cannot read holds no pass back (see the sync loop's tests).
TEST_F(SettingsTest, SetAutoSyncLimitStoresAnyRangeUnchanged) {
  for (std::string range : {"9:00-17:00", "", "24:00-01:00", "08:60-09:00", "08:00-09:00 ", "08:00", "08:00/09:00",
                            "0a:00-09:00", "08:00-09:00-10:00", "22:30-06:00"}) {
    SCOPED_TRACE(range);
    // The range must be kept with the limit off as well, so that turning it off does not lose the
    // range. The second round also shows that a stored true is replaced by false.
    for (bool enabled : {true, false}) {
      auto r = set_limit(enabled, range);
      ASSERT_TRUE(r.has_value()) << result_text(r);
      EXPECT_EQ(r->enabled(), enabled);
      EXPECT_EQ(r->range(), range);
      EXPECT_EQ(property("sync.limit.range"), range);
      auto back = impl_->get_auto_sync_limit({});
      ASSERT_TRUE(back.has_value());
      EXPECT_EQ(back->enabled(), enabled);
      EXPECT_EQ(back->range(), range);
    }
  }
}

// Every handler of the application database answers the open failure alike.
TEST_F(SettingsTest, AnApplicationDatabaseThatCannotBeOpenedFailsEveryHandler) {
  // A directory in the place of the file makes SQLite fail to open it, whatever rights the user
  // running the tests has. Removing the file alone could let an open create a new one.
  std::filesystem::remove(impl_->app_db_path());
  std::filesystem::create_directory(impl_->app_db_path());
  api::ListGroupsRequest groups;
  groups.set_space_id("s1");
  api::SetGroupSyncStateRequest choice;
  choice.set_space_id("s1");
  // The handlers run in this order while the list is built, all against the same broken path. The
  // two group handlers are included because they look up the space in the application database
  // first.
  std::vector<std::pair<std::string, std::string>> results = {
      {"GetProperty", result_text(get("x"))},
      {"SetProperty", result_text(set("x", "y"))},
      {"PauseAutomaticSync", result_text(pause(true))},
      {"GetAutoSyncLimit", result_text(impl_->get_auto_sync_limit({}))},
      {"SetAutoSyncLimit", result_text(set_limit(true, "01:00-02:00"))},
      {"ListSpaces", result_text(impl_->list_spaces({}))},
      {"ListGroups", result_text(impl_->list_groups(groups))},
      {"SetGroupSyncState", result_text(impl_->set_group_sync_state(choice))},
  };
  for (const auto& [handler, text] : results) {
    SCOPED_TRACE(handler);
    // Only the prefix is compared, which leaves the wording of the SQLite error open.
    EXPECT_THAT(text, StartsWith("13: sqlite error: "));
  }
  // SetProperty and PauseAutomaticSync must fail before they publish: a change sent here would
  // announce a flag that was not stored.
  EXPECT_THAT(changes(), IsEmpty());
}

// ---- Lists, group choice, status and sync now ------------------------------------------

class ListsTest : public HandlerFixture {
 protected:
  // The names are chosen so that name order differs from id order: s2 comes before s1, and the
  // groups come as g2, g3, g1. The logos cover the three states: NULL in g1, empty in g2 and a
  // text in g3.
  void SetUp() override {
    s1_db_ = add_space("s1", "beta");
    add_space("s2", "Alpha");
    exec(s1_db_,
         "INSERT INTO groups VALUES ('g1', 'zeta', 'r1', 0, 's1', NULL, 0), "
         "('g2', 'Eta', 'r2', 1, 's1', '', 1), ('g3', 'eta2', 'r3', 0, 's1', 'logo', 0)");
  }
  // Reads a stream to its end and returns the items. An empty result of next() is the end, while a
  // result holding an error is a failure; a failure is reported to the test and the items read so
  // far are returned.
  template <typename T>
  std::vector<T> drain(Streaming<T> s) {
    std::vector<T> out;
    if (!s) {
      ADD_FAILURE() << status_text(s.error());
      return out;
    }
    // No stop is ever requested here, so the loop ends by the stream's own end or by an error.
    std::stop_source never;
    while (auto item = (*s)->next(never.get_token())) {
      if (!item->has_value()) {
        ADD_FAILURE() << status_text(item->error());
        break;
      }
      out.push_back(std::move(item->value()));
    }
    return out;
  }
  Unary<api::Group> choose(const std::string& space, const std::string& group, bool sync) {
    api::SetGroupSyncStateRequest r;
    r.set_space_id(space);
    r.set_group_id(group);
    r.set_sync(sync);
    return impl_->set_group_sync_state(r);
  }
  // The file names in the database folder. Tests compare the set before and after a call to prove
  // that the call created no database.
  std::set<std::string> db_files() {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(impl_->db_root())) out.insert(e.path().filename());
    return out;
  }
  std::string s1_db_;
};

TEST_F(ListsTest, ListSpacesInNameOrderIgnoringCase) {
  // s1 was added first and has the smaller id, so finding s2 in front shows that neither insertion
  // order nor id order was used.
  auto spaces = drain(impl_->list_spaces({}));
  ASSERT_EQ(spaces.size(), 2u);
  EXPECT_EQ(spaces[0].id(), "s2");
  EXPECT_EQ(spaces[0].name(), "Alpha");
  EXPECT_EQ(spaces[0].short_name(), "A");
  EXPECT_EQ(spaces[1].id(), "s1");
}

TEST_F(ListsTest, ListGroupsCopiesEveryFieldInNameOrder) {
  api::ListGroupsRequest r;
  r.set_space_id("s1");
  auto groups = drain(impl_->list_groups(r));
  ASSERT_EQ(groups.size(), 3u);
  EXPECT_EQ(groups[0].id(), "g2");
  EXPECT_TRUE(groups[0].read_only());
  EXPECT_TRUE(groups[0].sync());
  EXPECT_TRUE(groups[0].has_logo_object_id());  // present and empty stays present
  EXPECT_EQ(groups[0].logo_object_id(), "");
  EXPECT_EQ(groups[1].id(), "g3");
  EXPECT_EQ(groups[1].logo_object_id(), "logo");
  EXPECT_EQ(groups[2].id(), "g1");
  EXPECT_FALSE(groups[2].has_logo_object_id());
  EXPECT_EQ(groups[2].root_node_id(), "r1");
  EXPECT_EQ(groups[2].space_id(), "s1");
}

TEST_F(ListsTest, AnUnknownOrUnsafeSpaceIdIsNotFoundAndCreatesNoDatabase) {
  auto before = db_files();
  // Database files are named after the space id, so "../s1" used in a path would lead out of the
  // folder. Such ids must get the same NOT_FOUND as the merely unknown "s3", from both handlers,
  // with no file made and no change flagged.
  for (std::string id : {"", "s3", "../s1", "s1/x", "tarvik-app", ".", ".."}) {
    SCOPED_TRACE(id);
    api::ListGroupsRequest r;
    r.set_space_id(id);
    auto listed = impl_->list_groups(r);
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().code, StatusCode::NOT_FOUND);
    auto chosen = choose(id, "g1", true);
    ASSERT_FALSE(chosen.has_value());
    EXPECT_EQ(chosen.error().code, StatusCode::NOT_FOUND);
  }
  EXPECT_EQ(db_files(), before);
  EXPECT_FALSE(flags_.snapshot().groups_changed);
}

TEST_F(ListsTest, ListedSpaceWithoutADatabaseHasNoGroupsAndGetsNoFile) {
  // Inserted by hand because add_space would also prepare the space's database. This is the state
  // of a space that is listed while its file does not exist.
  exec_app("INSERT INTO spaces VALUES ('s9', 'new', 'n')");
  auto before = db_files();
  api::ListGroupsRequest r;
  r.set_space_id("s9");
  auto listed = impl_->list_groups(r);
  ASSERT_TRUE(listed.has_value()) << status_text(listed.error());
  EXPECT_THAT(drain(std::move(listed)), IsEmpty());
  EXPECT_EQ(db_files(), before) << "ListGroups made a database the pass has not prepared";
}

TEST_F(ListsTest, SetGroupSyncStateOfAListedSpaceWithoutADatabaseFailsAndMakesNone) {
  exec_app("INSERT INTO spaces VALUES ('s9', 'new', 'n')");
  auto before = db_files();
  // Unlike the list, which can answer with no groups, a choice has nowhere to be stored here and
  // must fail.
  EXPECT_THAT(result_text(choose("s9", "g1", true)), StartsWith("13: sqlite error: "));
  EXPECT_EQ(db_files(), before) << "SetGroupSyncState made a database the pass has not prepared";
  EXPECT_FALSE(flags_.snapshot().groups_changed);
  // The failed choice must not spoil later lists: a file left behind without tables could turn the
  // empty answer into an error.
  api::ListGroupsRequest r;
  r.set_space_id("s9");
  auto listed = impl_->list_groups(r);
  ASSERT_TRUE(listed.has_value()) << status_text(listed.error());
  EXPECT_THAT(drain(std::move(listed)), IsEmpty());
}

// The first pass after a login lists a space while the desktop application
// asks for its groups. Held at each step of the mirror, ListSpaces and then
// ListGroups of every listed space answer the groups or an empty list.
class FirstPassTest : public ListsTest {
 protected:
  // ListSpaces, then ListGroups of each listed space: the number of groups
  // of every space, or the first failure.
  std::expected<std::map<std::string, std::size_t>, Status> list_all() {
    // A failure to open either list and a failure inside a stream are both passed on, so the
    // caller sees one result for the whole walk.
    auto spaces = impl_->list_spaces({});
    if (!spaces) return std::unexpected(spaces.error());
    std::map<std::string, std::size_t> out;
    std::stop_source never;
    while (auto space = (*spaces)->next(never.get_token())) {
      if (!*space) return std::unexpected(space->error());
      api::ListGroupsRequest r;
      r.set_space_id((*space)->id());
      auto groups = impl_->list_groups(r);
      if (!groups) return std::unexpected(groups.error());
      // Taking the entry before reading the groups creates it with 0. A space without groups is
      // thus in the map too, and contains() tells whether a space was listed.
      auto& n = out[(*space)->id()];
      while (auto g = (*groups)->next(never.get_token())) {
        if (!*g) return std::unexpected(g->error());
        ++n;
      }
    }
    return out;
  }
  // A database that cannot be opened, a missing table and a failed check all give false.
  bool has_groups_table(const std::string& space_id) {
    auto c = dal::SpaceDB::open_existing(impl_->db_root() + "/" + space_id + ".sqlite");
    if (!c) return false;
    return dal::SpaceDB::table_exists(*c, "groups").value_or(false);
  }
};

TEST_F(FirstPassTest, ListGroupsDuringTheMirrorAnswersGroupsOrAnEmptyList) {
  // The service offers s1, which the fixture already has, and "new", which is unknown so far. Each
  // gets one group named after its space, so "new" ends with g-new as its only group.
  client_->on_spaces = []() -> ::tarvik::testing::FakeApiClient::Result<std::vector<types::Space>> {
    return std::vector<types::Space>{{"s1", "beta", "b"}, {"new", "New", "N"}};
  };
  client_->on_groups = [](std::string_view id) -> ::tarvik::testing::FakeApiClient::Result<std::vector<types::Group>> {
    return std::vector<types::Group>{{"g-" + std::string(id), "G", "r-" + std::string(id), false, std::string(id),
                                      std::nullopt}};
  };
  std::vector<std::string> seen;
  // Runs the whole walk at the point where the mirror is held and notes whether "new" was in it.
  // If the walk fails, the step is not noted, so the comparison of all steps fails as well.
  auto look = [&](const std::string& step) {
    auto listed = list_all();
    ASSERT_TRUE(listed.has_value()) << step << ": " << status_text(listed.error());
    seen.push_back(fmt::format("{}: {}", step, listed->contains("new") ? "new listed" : "new not listed"));
  };
  sync_spaces_groups::MirrorHooks hooks;
  hooks.before_listing = [&] {
    // Held between the two steps: the new space's database is ready before
    // the spaces table lists it.
    EXPECT_TRUE(has_groups_table("new")) << "the space is about to be listed without a database";
    look("before listing");
  };
  // The hook gets the name of the database being written, and only the one of "new" is looked at.
  // By then the space is listed but its groups are not committed, so ListGroups has to answer
  // while another connection holds a write transaction.
  hooks.in_transaction = [&](std::string_view database) {
    if (database == "new") {
      EXPECT_TRUE(has_groups_table("new"));
      look("writing the new space's groups");
    }
  };
  auto mirrored = sync_spaces_groups::inner_sync(*client_, {}, dir_.str(), flags_, hooks);
  ASSERT_TRUE(mirrored.has_value()) << mirrored.error().debug();
  look("after the mirror");
  EXPECT_THAT(seen, ElementsAre("before listing: new not listed", "writing the new space's groups: new listed",
                                "after the mirror: new listed"));
  // If the walk failed or "new" is missing, at() throws and the test fails instead of reading a
  // made-up count.
  EXPECT_EQ(list_all().value_or(std::map<std::string, std::size_t>{}).at("new"), 1u);
}

TEST_F(ListsTest, SetGroupSyncStateStoresTheChoiceAndFlagsTheGroups) {
  auto r = choose("s1", "g1", true);
  ASSERT_TRUE(r.has_value()) << result_text(r);
  EXPECT_EQ(r->id(), "g1");
  EXPECT_EQ(r->name(), "zeta");
  EXPECT_TRUE(r->sync());
  EXPECT_TRUE(flags_.snapshot().groups_changed);
  api::ListGroupsRequest list;
  list.set_space_id("s1");
  // g1 is named "zeta" and sorts last, so back() is the group just chosen.
  EXPECT_TRUE(drain(impl_->list_groups(list)).back().sync());
}

TEST_F(ListsTest, SetGroupSyncStateOfAnUnknownGroupStoresNothingAndFlagsNothing) {
  auto r = choose("s1", "g9", true);
  EXPECT_THAT(result_text(r), StartsWith("13: failed to set group sync status: "));
  // The flag may be raised only after the choice is stored; here the store fails, so it must stay
  // down.
  EXPECT_FALSE(flags_.snapshot().groups_changed);
}

TEST_F(ListsTest, ListErrorsCopiesTheListInOrder) {
  EXPECT_THAT(drain(impl_->list_errors({})), IsEmpty());
  {
    // The inner block drops the guard before the next call, so that the handler can reach the same
    // state. The two errors have opposite optional fields, and the second has an empty message
    // that must arrive as present.
    auto guard = sync_.lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->errors.push_back({"404", "a.txt", std::nullopt, std::nullopt});
    (*guard)->errors.push_back({"SYNC_GENERIC", std::nullopt, "", "abc"});
  }
  auto errors = drain(impl_->list_errors({}));
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_EQ(errors[0].code(), "404");
  EXPECT_EQ(errors[0].rpath(), "a.txt");
  EXPECT_FALSE(errors[0].has_message());
  EXPECT_FALSE(errors[0].has_details());
  EXPECT_FALSE(errors[1].has_rpath());
  EXPECT_TRUE(errors[1].has_message());
  EXPECT_EQ(errors[1].details().value(), "abc");
}

TEST_F(ListsTest, ListConflictsConvertsEachConflict) {
  // The conflict's path and its node's path differ only in the case of one letter, so mixing them
  // up would show. The local size of 5 << 30 arrives as 1 << 30, its low 32 bits, and the quarter
  // second is sent as .250.
  types::SyncConflict c;
  c.rpath = "G/a.txt";
  c.space_id = "s1";
  c.space_dir = "/home/u/tarvik/beta";
  c.node.rpath = "G/A.txt";
  c.node.group_id = "g1";
  c.local_detail = types::SyncConflictDetail{"a.txt", 5ull << 30, util::UtcTime::from_unix(1700000000, 250000000).value()};
  {
    auto guard = sync_.lock();
    ASSERT_TRUE(guard.has_value());
    (*guard)->conflicts.push_back(c);
  }
  auto conflicts = drain(impl_->list_conflicts({}));
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].rpath(), "G/a.txt");
  EXPECT_EQ(conflicts[0].space_dir(), "/home/u/tarvik/beta");
  EXPECT_EQ(conflicts[0].node().rpath(), "G/A.txt");
  EXPECT_EQ(conflicts[0].local_detail().size(), 1u << 30);
  EXPECT_EQ(conflicts[0].local_detail().modified(), "2023-11-14T22:13:20.250+00:00");
  EXPECT_FALSE(conflicts[0].has_remote_detail());
}

TEST_F(ListsTest, StatusStreamSendsTheCurrentValueThenTheNewestAndEndsWithTheManager) {
  status::ServiceStatus now;
  now.logged_in = true;
  ASSERT_TRUE(status_watch_->send(now).has_value());
  auto stream = impl_->get_service_status({});
  ASSERT_TRUE(stream.has_value());
  std::stop_source never;
  auto first = (*stream)->next(never.get_token());
  ASSERT_TRUE(first && first->has_value());
  EXPECT_TRUE((*first)->logged_in());

  // The watch holds one value, not a queue. The stream reads nothing between these three
  // publications, so its next item is 3, and 1 and 2 are never seen.
  for (std::uint32_t n : {1u, 2u, 3u}) {
    now.error_count = n;
    ASSERT_TRUE(status_watch_->send(now).has_value());
  }
  auto newest = (*stream)->next(never.get_token());
  ASSERT_TRUE(newest && newest->has_value());
  EXPECT_EQ((*newest)->error_count(), 3u);

  // A value published just before the sender goes away must still be delivered. The end of the
  // stream comes only on the call after it.
  now.paused = true;
  ASSERT_TRUE(status_watch_->send(now).has_value());
  status_watch_.reset();  // the manager stops after its last publication
  auto last = (*stream)->next(never.get_token());
  ASSERT_TRUE(last && last->has_value());
  EXPECT_TRUE((*last)->paused());
  EXPECT_FALSE((*stream)->next(never.get_token()).has_value());
}

TEST_F(ListsTest, ACancelledStatusStreamStopsWaiting) {
  auto stream = impl_->get_service_status({});
  ASSERT_TRUE(stream.has_value());
  std::stop_source call;
  // Takes the current value first. Without this the next call would have something to return and
  // would not show what happens to a wait.
  ASSERT_TRUE((*stream)->next(call.get_token()).has_value());
  call.request_stop();
  // Nothing new was published and the sender still lives, so only the stop request can end this
  // call.
  EXPECT_FALSE((*stream)->next(call.get_token()).has_value());
}

// A status stream waits for the next publication without a thread: it
// leaves a wake-up, which a publication (or the manager's end) calls.
TEST_F(ListsTest, WaitingStatusStreamIsWokenByAPublicationOrTheManagersEnd) {
  auto stream = impl_->get_service_status({});
  ASSERT_TRUE(stream.has_value());
  std::stop_source never;
  // False means that there is no need to wait: next() can be called at once. True means that the
  // wake-up was kept and will be called later.
  EXPECT_FALSE((*stream)->wake_when_ready([] {})) << "the current value is ready at once";
  ASSERT_TRUE((*stream)->next(never.get_token()).has_value());

  auto [tx, woken] = util::channel<int>(4);
  // The wake-up gets its own copy of the sender and reports through a channel, so the test can
  // wait for it with a time limit. The number sent tells this wake-up from the later one.
  ASSERT_TRUE((*stream)->wake_when_ready([tx = tx]() mutable { (void)tx.try_send(1); }));
  EXPECT_FALSE(woken.recv_for(std::chrono::milliseconds(300)).has_value()) << "woken without a publication";
  status::ServiceStatus now;
  now.error_count = 7;
  ASSERT_TRUE(status_watch_->send(now).has_value());
  // The 20 seconds are an upper limit for a slow machine; the wait returns as soon as the wake-up
  // has sent its number.
  EXPECT_EQ(woken.recv_for(std::chrono::seconds(20)), 1);
  EXPECT_FALSE((*stream)->wake_when_ready([] {})) << "the publication is ready to be read";
  auto item = (*stream)->next(never.get_token());
  ASSERT_TRUE(item && item->has_value());
  EXPECT_EQ((*item)->error_count(), 7u);

  ASSERT_TRUE((*stream)->wake_when_ready([tx = tx]() mutable { (void)tx.try_send(2); }));
  status_watch_.reset();
  EXPECT_EQ(woken.recv_for(std::chrono::seconds(20)), 2);
  // The end counts as ready as well. If a wake-up were kept here, nothing would be left to call it
  // and the reader would wait for ever.
  EXPECT_FALSE((*stream)->wake_when_ready([] {}));
  EXPECT_FALSE((*stream)->next(never.get_token()).has_value());
}

// A stream that ends while it waits (the caller cancelled) leaves nothing
// behind: without a publication its wake-up would otherwise be kept.
TEST_F(ListsTest, EndedStatusStreamLeavesNoWakeUpBehind) {
  std::stop_source never;
  std::vector<StreamPtr<api::ServiceStatus>> streams;
  auto held = std::make_shared<int>(0);  // one share for each wake-up kept
  for (int i = 0; i < 3; ++i) {
    auto stream = impl_->get_service_status({});
    ASSERT_TRUE(stream.has_value());
    // The current value has to be read first, or wake_when_ready would answer false and keep
    // nothing.
    ASSERT_TRUE((*stream)->next(never.get_token()).has_value());
    ASSERT_TRUE((*stream)->wake_when_ready([held] {}));
    // Keeps the stream alive beyond this round; otherwise it would end here and take its wake-up
    // with it.
    streams.push_back(std::move(*stream));
  }
  // One share is held by the test itself and one by each of the three waiting streams. Ending one
  // stream leaves 3, and ending the others leaves 1, with no publication in between.
  EXPECT_EQ(held.use_count(), 4);
  streams.erase(streams.begin());
  EXPECT_EQ(held.use_count(), 3) << "the wake-up of an ended stream is kept";
  streams.clear();
  EXPECT_EQ(held.use_count(), 1);
}

TEST_F(ListsTest, SyncNowSendsTrueAndFailsOnceTheSyncLoopIsGone) {
  EXPECT_EQ(result_text(impl_->sync_now({})), "OK");
  // Reading the signal also empties the channel, so the failure below comes from the closed
  // receiver and not from a full channel.
  EXPECT_THAT(sync_now_signals(), ElementsAre(true));
  sync_now_rx_->close();
  EXPECT_EQ(result_text(impl_->sync_now({})), "13: failed to send sync now signal: channel closed");
}

}  // namespace
}  // namespace tarvik::comm::testing
