#include "space_node_state.hpp"

#include <array>
#include <iterator>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common.hpp"
#include "dal/rows.hpp"
#include "logging.hpp"
#include "tree.hpp"
#include "util/sqlite.hpp"
#include "util/unicode.hpp"

namespace tarvik::space_node_state {
namespace {

constexpr std::string_view kTarget = "tarvik_helper::space_node_state";

using errors::SpaceNodeStateErrors;
using util::sqlite::Connection;
using util::sqlite::Statement;
using Error = SpaceNodeStateErrors;

std::unexpected<Error> other(std::string message) {
  return std::unexpected(Error(util::GeneralError(std::move(message))));
}

std::unexpected<Error> move_error(std::string message) {
  return std::unexpected(Error(Error::MoveNodeError{std::move(message)}));
}

// The statements a handle prepares once and keeps.
enum class Sql : std::uint8_t { Begin, Commit, Rollback, GetByPath, GetById, Set, DeleteOtherOfId, DeleteExact,
                                 DeleteBelow, RpathsBelow, Rename, Count };

// Rows below a folder are found through ranges that an index serves: the
// primary key for byte-exact prefixes, the nodes_rpath_nocase index (made by
// the database manager) for ASCII-case-blind ones. A prefix always ends in
// "/", and the texts that begin with it are exactly those from it up to,
// not including, the prefix with "/" replaced by "0", the byte after "/".
constexpr std::string_view kSql[] = {
    "BEGIN DEFERRED",
    "COMMIT",
    "ROLLBACK",
    "SELECT * FROM nodes WHERE rpath = :rpath COLLATE NOCASE",
    "SELECT * FROM nodes WHERE id = :id",
    "INSERT OR REPLACE INTO nodes (rpath,id,space_id,group_id,locked,created,type,size,local_modified) "
    "VALUES(:rpath,:id,:space_id,:group_id,:locked,:created,:type,:size,:local_modified)",
    "DELETE FROM nodes WHERE id = :id AND rpath <> :rpath",
    "DELETE FROM nodes WHERE rpath = :rpath",
    "DELETE FROM nodes WHERE rpath >= :low COLLATE NOCASE AND rpath < :high COLLATE NOCASE "
    "AND rpath LIKE :pattern ESCAPE '\\'",
    "SELECT rpath FROM nodes WHERE rpath >= :low AND rpath < :high",
    "UPDATE nodes SET rpath = :new_rpath WHERE rpath = :old_rpath",
};
static_assert(std::size(kSql) == static_cast<std::size_t>(Sql::Count));

// A statement of the handle in use; reset, with its bindings cleared, when
// the use ends, so that no read stays open past its transaction.
class Use {
 public:
  explicit Use(Statement& statement) : statement_(&statement) {}
  Use(Use&& other) noexcept : statement_(std::exchange(other.statement_, nullptr)) {}
  Use& operator=(Use&&) = delete;
  ~Use() {
    if (statement_ != nullptr) statement_->reset();
  }
  Statement& operator*() const { return *statement_; }
  Statement* operator->() const { return statement_; }

 private:
  Statement* statement_;
};

}  // namespace

// A row handed to set_all() and, once written, its result.
struct PendingRow {
  const types::Node* node = nullptr;
  std::optional<std::expected<void, Error>> result;  // written under Link::mutex
};

struct SpaceNodeState::Link {
  std::mutex mutex;
  // Declared before the statements, so that they go first.
  std::optional<Connection> connection;
  std::array<std::optional<Statement>, static_cast<std::size_t>(Sql::Count)> statements;

  void drop() {
    for (auto& statement : statements) statement.reset();
    connection.reset();
  }
};

namespace {

using Link = SpaceNodeState::Link;

// The open connection of a link, with its mutex held, for one operation.
class Session {
 public:
  explicit Session(Link& link) : link_(link) {}
  Connection& connection() { return *link_.connection; }
  std::expected<Use, Error> use(Sql which) {
    auto& slot = link_.statements[static_cast<std::size_t>(which)];
    if (!slot) slot.emplace(TK_TRY(link_.connection->prepare(kSql[static_cast<std::size_t>(which)])));
    return Use(*slot);
  }

 private:
  Link& link_;
};

// A transaction on the session's cached BEGIN / COMMIT / ROLLBACK; one still
// open when the guard goes away is rolled back.
class SessionTransaction {
 public:
  static std::expected<SessionTransaction, Error> begin(Session& session) {
    TK_TRY(TK_TRY(session.use(Sql::Begin))->execute());
    return SessionTransaction(session);
  }
  SessionTransaction(SessionTransaction&& other) noexcept : session_(std::exchange(other.session_, nullptr)) {}
  SessionTransaction& operator=(SessionTransaction&&) = delete;
  ~SessionTransaction() { (void)end(Sql::Rollback); }

  std::expected<void, Error> commit() { return end(Sql::Commit); }
  std::expected<void, Error> rollback() { return end(Sql::Rollback); }

 private:
  explicit SessionTransaction(Session& session) : session_(&session) {}
  std::expected<void, Error> end(Sql which) {
    if (session_ == nullptr || session_->connection().is_autocommit()) return {};
    TK_TRY(TK_TRY(session_->use(which))->execute());
    session_ = nullptr;
    return {};
  }
  Session* session_;
};

// The handle's connection. In write-ahead-log mode, NORMAL flushes the log
// at checkpoints rather than at every commit: a crash of the process loses
// nothing, and a crash of the system or a power cut can lose only the last
// commits, never the file's consistency. A row lost that way costs no file:
// an item whose row is gone is new on each side that has it (a conflict
// when both sides do, never a replacement), a row that should have gone is
// an orphan or matches only an unchanged item, and the service tree
// restores missing rows once the trees agree. A flush per row, waited for
// one at a time, would make the rows of a first sync cost more than its
// files.
std::expected<Connection, Error> open_connection(const std::string& db_path) {
  Connection connection = TK_TRY(Connection::open(db_path));
  TK_TRY(connection.execute_batch("PRAGMA synchronous = NORMAL"));
  return connection;
}

// Runs `body` on the link's connection (opened when there is none); the
// caller holds the mutex. A failure closes the connection, so that whatever
// state it was left in goes with it.
template <typename Body>
auto with_held_session(Link& link, const std::string& db_path, Body&& body)
    -> decltype(body(std::declval<Session&>())) {
  if (!link.connection) link.connection.emplace(TK_TRY(open_connection(db_path)));
  Session session(link);
  auto result = body(session);
  if (!result) link.drop();
  return result;
}

// with_held_session with the mutex taken for the call.
template <typename Body>
auto with_session(Link& link, const std::string& db_path, Body&& body) -> decltype(body(std::declval<Session&>())) {
  std::lock_guard lock(link.mutex);
  return with_held_session(link, db_path, std::forward<Body>(body));
}

// Runs `body` inside a deferred transaction that is rolled back afterwards:
// the reads see one consistent state.
template <typename Body>
auto read_transaction(Link& link, const std::string& db_path, Body&& body)
    -> decltype(body(std::declval<Session&>())) {
  return with_session(link, db_path, [&](Session& session) -> decltype(body(session)) {
    SessionTransaction tx = TK_TRY(SessionTransaction::begin(session));
    auto result = body(session);
    // A read has nothing to keep; a failing rollback shows at the next begin.
    (void)tx.rollback();
    return result;
  });
}

// Runs `body` inside a deferred transaction and commits. A failure before
// the commit, or of the commit, rolls everything back. The caller holds the
// mutex.
template <typename Body>
std::expected<void, Error> held_write_transaction(Link& link, const std::string& db_path, Body&& body) {
  return with_held_session(link, db_path, [&](Session& session) -> std::expected<void, Error> {
    SessionTransaction tx = TK_TRY(SessionTransaction::begin(session));
    TK_TRY(body(session));
    TK_TRY(tx.commit());
    return {};
  });
}

template <typename Body>
std::expected<void, Error> write_transaction(Link& link, const std::string& db_path, Body&& body) {
  std::lock_guard lock(link.mutex);
  return held_write_transaction(link, db_path, std::forward<Body>(body));
}

// The first row of `st` as a DBNode; none when there is no row.
std::expected<std::optional<types::DBNode>, Error> first_row(Statement& st) {
  if (!TK_TRY(st.step())) return std::optional<types::DBNode>();
  auto row = dal::read_db_node(st);
  if (!row) return std::unexpected(Error(std::move(row).error()));
  return std::optional(std::move(row).value());
}

std::expected<std::optional<types::Node>, Error> first_node(Statement& st) {
  auto row = TK_TRY(first_row(st));
  if (!row) return std::optional<types::Node>();
  return std::optional(TK_TRY(node_from_row(*row)));
}

// The row at `native` ignoring ASCII case, as stored.
std::expected<std::optional<types::DBNode>, Error> find_row(Session& session, std::string_view native) {
  Use st = TK_TRY(session.use(Sql::GetByPath));
  TK_TRY(st->bind_text(":rpath", native));
  return first_row(*st);
}

// The prefix of the rows below `native`, or none when the path names the
// whole space (empty or "/"): "below everything" is never meant.
std::optional<std::string> below_prefix(std::string_view native) {
  if (native.empty() || native == "/") return std::nullopt;
  std::string prefix(native);
  if (!prefix.ends_with('/')) prefix += '/';
  return prefix;
}

// The name a row's node gets: the last component of its path. A path that
// ends in a plain name (the usual case) needs no allocation; anything else
// goes through the full rule, and `storage` keeps its result.
std::expected<std::string_view, Error> name_of(std::string_view rpath, std::string& storage) {
  const auto slash = rpath.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? rpath : rpath.substr(slash + 1);
  if (!last.empty() && last != "." && last != ".." && util::is_utf8(last)) return last;
  storage = TK_TRY(common::get_file_name(rpath));
  return std::string_view(storage);
}

// Whether the node of `row` (named `name`) equals the tree's node `current`
// in every compared field; times as common::is_same_time compares them.
bool row_matches(const dal::DBNodeView& row, std::string_view name, const tree::NodeView& current) {
  const bool same_path = row.rpath == current.rpath || common::native_path(row.rpath) == current.rpath;
  return same_path && row.id == current.id && row.space_id == current.space_id &&
         current.group_id.has_value() && row.group_id == *current.group_id && row.locked == current.locked &&
         common::is_same_time(row.created, current.created) && row.type == types::node_type_number(current.type) &&
         row.size == current.size && name == current.name;
}

std::expected<tree::NodeView, Error> node_of_entry(const std::optional<tree::TreeEntryView>& entry) {
  if (!entry || !entry->node) return other("expected a node, but got none");
  return *entry->node;
}

// The nodes of `tree` whose entries no row matched (matched[index] false),
// in the tree's order of addition.
std::expected<std::vector<DiffResult>, Error> missing_nodes(const tree::Tree& tree, const std::vector<bool>& matched) {
  std::vector<DiffResult> missing;
  for (std::size_t i = 0; i < tree.size(); ++i) {
    if (!matched[i]) missing.emplace_back(Missing{TK_TRY(node_of_entry(tree.view_at(i))).to_owned()});
  }
  return missing;
}

bool movable(std::uint8_t type) {
  using types::NodeType;
  return type == types::node_type_number(NodeType::NodeTypeGroupFolder) ||
         type == types::node_type_number(NodeType::NodeTypeFolderFolder) ||
         type == types::node_type_number(NodeType::NodeTypeFile);
}

bool has_children(std::uint8_t type) {
  using types::NodeType;
  return type == types::node_type_number(NodeType::NodeTypeGroupFolder) ||
         type == types::node_type_number(NodeType::NodeTypeFolderFolder);
}

// The end of the range of texts that begin with `prefix` (which ends in "/").
std::string range_end(std::string_view prefix) {
  std::string high(prefix);
  high.back() = '/' + 1;
  return high;
}

// The stored paths that begin with `prefix`, byte for byte.
std::expected<std::vector<std::string>, Error> rpaths_below(Session& session, const std::string& prefix) {
  Use st = TK_TRY(session.use(Sql::RpathsBelow));
  TK_TRY(st->bind_text(":low", prefix));
  TK_TRY(st->bind_text(":high", range_end(prefix)));
  std::vector<std::string> rpaths;
  while (TK_TRY(st->step())) rpaths.push_back(TK_TRY(st->get_text(0)));
  return rpaths;
}

std::expected<void, Error> rename_row(Statement& update, std::string_view from, std::string_view to) {
  update.reset();
  TK_TRY(update.bind_text(":new_rpath", to));
  TK_TRY(update.bind_text(":old_rpath", from));
  TK_TRY(update.execute());
  return {};
}

}  // namespace

std::string like_prefix_pattern(std::string_view prefix) {
  std::string pattern;
  pattern.reserve(prefix.size() + 2);
  for (char ch : prefix) {
    if (ch == '\\' || ch == '%' || ch == '_') pattern += '\\';
    pattern += ch;
  }
  pattern += '%';
  return pattern;
}

nlohmann::ordered_json diff_result_to_json(const DiffResult& result) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (const auto* missing = std::get_if<Missing>(&result)) {
    out["Missing"] = types::node_to_json(missing->node);
  } else {
    const auto& diff = std::get<Diff>(result);
    nlohmann::ordered_json inner = nlohmann::ordered_json::object();
    inner["old_node_in_db"] = types::node_to_json(diff.old_node_in_db);
    inner["curr_node"] = types::node_to_json(diff.curr_node);
    out["Diff"] = std::move(inner);
  }
  return out;
}

nlohmann::ordered_json diff_results_to_json(const std::vector<DiffResult>& results) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& r : results) out.push_back(diff_result_to_json(r));
  return out;
}

SpaceNodeState::SpaceNodeState(std::string space_dir, std::string space_id, std::string db_path)
    : space_dir_(std::move(space_dir)),
      space_id_(std::move(space_id)),
      db_path_(std::move(db_path)),
      link_(std::make_shared<Link>()) {}

std::expected<types::Node, Error> node_from_row(types::DBNode row) {
  types::Node node;
  node.name = TK_TRY(common::get_file_name(row.rpath));
  node.type = TK_TRY(types::node_type_from_number(row.type));
  node.id = std::move(row.id);
  node.space_id = std::move(row.space_id);
  node.group_id = std::move(row.group_id);
  node.locked = row.locked;
  node.created = row.created;
  node.size = row.size;
  node.rpath = common::native_path(row.rpath);
  node.local_modified = row.local_modified;
  return node;
}

std::expected<std::vector<types::Node>, Error> SpaceNodeState::get_group_roots() const {
  return read_transaction(*link_, db_path_, [](Session& session) -> std::expected<std::vector<types::Node>, Error> {
    Statement st = TK_TRY(session.connection().prepare("SELECT * FROM nodes WHERE type = 1"));
    dal::DBNodeReader reader(st);
    std::vector<types::Node> roots;
    while (TK_TRY(st.step())) {
      auto row = reader.read(st);
      if (!row) return std::unexpected(Error(Error::GetGroupRootsError{}));
      roots.push_back(TK_TRY(node_from_row(*row)));
    }
    return roots;
  });
}

std::expected<std::vector<std::string>, Error> SpaceNodeState::discover_orphans(const tree::Tree& a,
                                                                                const tree::Tree& b) const {
  return read_transaction(*link_, db_path_, [&](Session& session) -> std::expected<std::vector<std::string>, Error> {
    Statement st = TK_TRY(session.connection().prepare("SELECT rpath FROM nodes"));
    std::vector<std::string> orphans;
    while (TK_TRY(st.step())) {
      auto rpath = st.get_text_view(0);
      if (!rpath) return std::unexpected(Error(Error::DiscoverOrphansError{}));
      if (a.contains(*rpath) || b.contains(*rpath)) continue;
      TK_LOG_DEBUG(kTarget, "orphan found {}", *rpath);
      orphans.emplace_back(*rpath);
    }
    return orphans;
  });
}

std::expected<std::vector<DiffResult>, Error> SpaceNodeState::validate_state_with_tree(const tree::Tree& tree) const {
  if (tree.is_local()) return other("validate_state must be the tarvik tree");
  return read_transaction(*link_, db_path_, [&](Session& session) -> std::expected<std::vector<DiffResult>, Error> {
    Statement st = TK_TRY(session.connection().prepare("SELECT * FROM nodes"));
    dal::DBNodeReader reader(st);
    std::vector<DiffResult> results;
    // Which tree entries some row matched, by their place in the tree.
    std::vector<bool> matched(tree.size(), false);
    std::size_t matched_count = 0;
    std::string name_storage;
    while (TK_TRY(st.step())) {
      // The tree's index memory for the row's id loads while the rest of the
      // row is read; a failing id read fails read_view too.
      if (auto id = reader.read_id_view(st)) tree.prefetch_id(*id);
      // Rows and tree entries are looked at in place; only what differs is
      // copied out.
      auto row = reader.read_view(st);
      if (!row) return std::unexpected(Error(std::move(row).error()));
      const std::string_view name = TK_TRY(name_of(row->rpath, name_storage));
      TK_TRY(types::node_type_from_number(row->type));
      std::optional<tree::TreeEntryView> entry;
      const std::size_t count = tree.visit_id(row->id, [&](const tree::TreeEntryView& e) {
        if (!entry) entry = e;
      });
      if (count == 0) continue;
      if (count > 1) return other(fmt::format("more than one rpath for an id ({})", entry->key));
      const tree::NodeView current = TK_TRY(node_of_entry(entry));
      if (!matched[entry->index]) {
        matched[entry->index] = true;
        ++matched_count;
      }
      if (row_matches(*row, name, current)) continue;
      results.emplace_back(Diff{TK_TRY(node_from_row(row->to_owned())), current.to_owned()});
    }
    if (matched_count == tree.size()) return results;
    auto missing = TK_TRY(missing_nodes(tree, matched));
    std::move(missing.begin(), missing.end(), std::back_inserter(results));
    return results;
  });
}

std::expected<tree::SeenFiles, Error> SpaceNodeState::seen_files() const {
  return read_transaction(*link_, db_path_, [](Session& session) -> std::expected<tree::SeenFiles, Error> {
    tree::SeenFiles seen;
    {
      // Counted first: the rows then go into room of their exact size.
      Statement count = TK_TRY(session.connection().prepare(
          "SELECT count(*) FROM nodes WHERE type = 4"));
      if (TK_TRY(count.step())) seen.reserve(static_cast<std::size_t>(TK_TRY(count.get_int(0))));
    }
    Statement st = TK_TRY(session.connection().prepare(
        "SELECT rpath,id,created,local_modified FROM nodes WHERE type = 4"));
    dal::DBNodeReader reader(st);
    while (TK_TRY(st.step())) {
      auto row = reader.read_view(st);
      if (!row) return std::unexpected(Error(std::move(row).error()));
      seen.insert_or_assign(common::native_path(row->rpath),
                            tree::SeenFile{std::string(row->id), common::SeenTimes{row->created, row->local_modified}});
    }
    return seen;
  });
}

// A single statement is a transaction of its own: the look-ups need no
// explicit one.
std::expected<std::optional<types::Node>, Error> SpaceNodeState::get(std::string_view path) const {
  const std::string native = common::native_path(path);
  return with_session(*link_, db_path_, [&](Session& session) -> std::expected<std::optional<types::Node>, Error> {
    Use st = TK_TRY(session.use(Sql::GetByPath));
    TK_TRY(st->bind_text(":rpath", native));
    return first_node(*st);
  });
}

std::expected<std::optional<types::Node>, Error> SpaceNodeState::get_by_id(std::string_view id) const {
  return with_session(*link_, db_path_, [&](Session& session) -> std::expected<std::optional<types::Node>, Error> {
    Use st = TK_TRY(session.use(Sql::GetById));
    TK_TRY(st->bind_text(":id", id));
    return first_node(*st);
  });
}

namespace {

std::expected<void, Error> insert_row(Session& session, const types::Node& node) {
  // A node stands at one place: a row it left elsewhere is stale, and kept
  // it would meet a later move there as a second row for one node.
  {
    Use other = TK_TRY(session.use(Sql::DeleteOtherOfId));
    TK_TRY(other->bind_text(":id", node.id));
    TK_TRY(other->bind_text(":rpath", common::native_path(node.rpath)));
    TK_TRY(other->execute());
  }
  Use st = TK_TRY(session.use(Sql::Set));
  TK_TRY(st->bind_text(":rpath", common::native_path(node.rpath)));
  TK_TRY(st->bind_text(":id", node.id));
  TK_TRY(st->bind_text(":space_id", node.space_id));
  TK_TRY(st->bind_text(":group_id", *node.group_id));
  TK_TRY(st->bind_bool(":locked", node.locked));
  TK_TRY(st->bind_text(":created", node.created.to_db_text()));
  TK_TRY(st->bind_int(":type", types::node_type_number(node.type)));
  TK_TRY(st->bind_int(":size", static_cast<std::int64_t>(node.size)));
  if (node.local_modified) {
    TK_TRY(st->bind_text(":local_modified", node.local_modified->to_db_text()));
  } else {
    TK_TRY(st->bind_null(":local_modified"));
  }
  TK_TRY(st->execute());
  return {};
}

// Writes `rows` with the mutex held: all in one transaction, or, when that
// fails, each in a transaction of its own, so that every row gets exactly
// the result it would have had alone.
void write_rows(Link& link, const std::string& db_path, const std::vector<PendingRow*>& rows) {
  if (rows.size() > 1) {
    auto grouped = held_write_transaction(link, db_path, [&](Session& session) -> std::expected<void, Error> {
      for (const PendingRow* row : rows) TK_TRY(insert_row(session, *row->node));
      return {};
    });
    if (grouped) {
      for (PendingRow* row : rows) row->result.emplace();
      return;
    }
  }
  for (PendingRow* row : rows) {
    row->result =
        held_write_transaction(link, db_path, [&](Session& session) { return insert_row(session, *row->node); });
  }
}

}  // namespace

namespace {

// The failure of a node that set() refuses before writing anything.
std::expected<void, Error> check_settable(const types::Node& node) {
  if (!node.group_id) return other("expect value, but get none");
  if (node.size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return other("node size exceeds i64::MAX");
  }
  return {};
}

}  // namespace

std::expected<void, Error> SpaceNodeState::set(const types::Node& node) const {
  TK_TRY(check_settable(node));
  return write_transaction(*link_, db_path_, [&](Session& session) { return insert_row(session, node); });
}

std::vector<std::expected<void, Error>> SpaceNodeState::set_all(std::span<const types::Node> nodes) const {
  std::vector<std::expected<void, Error>> results;
  results.reserve(nodes.size());
  std::vector<PendingRow> pending;
  pending.reserve(nodes.size());
  for (const auto& node : nodes) {
    results.push_back(check_settable(node));
    if (results.back()) pending.push_back(PendingRow{&node, std::nullopt});
  }
  if (pending.empty()) return results;
  std::vector<PendingRow*> rows;
  rows.reserve(pending.size());
  for (auto& row : pending) rows.push_back(&row);
  {
    std::lock_guard lock(link_->mutex);
    write_rows(*link_, db_path_, rows);
  }
  auto next = pending.begin();
  for (auto& result : results) {
    if (result) result = *std::move((next++)->result);
  }
  return results;
}

std::expected<void, Error> SpaceNodeState::remove(std::string_view path) const {
  const auto prefix = below_prefix(common::native_path(path));
  return write_transaction(*link_, db_path_, [&](Session& session) -> std::expected<void, Error> {
    {
      Use exact = TK_TRY(session.use(Sql::DeleteExact));
      TK_TRY(exact->bind_text(":rpath", path));
      TK_TRY(exact->execute());
    }
    if (!prefix) return {};
    Use below = TK_TRY(session.use(Sql::DeleteBelow));
    TK_TRY(below->bind_text(":low", *prefix));
    TK_TRY(below->bind_text(":high", range_end(*prefix)));
    TK_TRY(below->bind_text(":pattern", like_prefix_pattern(*prefix)));
    TK_TRY(below->execute());
    return {};
  });
}

std::expected<void, Error> SpaceNodeState::move_node(std::string_view old_path, std::string_view new_path) const {
  const std::string old_native = common::native_path(old_path);
  const std::string new_native = common::native_path(new_path);
  const auto found =
      TK_TRY(with_session(*link_, db_path_, [&](Session& session) { return find_row(session, old_native); }));
  if (!found) return move_error(fmt::format("node not found at {}", old_native));
  if (!movable(found->type)) return move_error("only supported on group, folder or file nodes");

  // The stored path, whatever its letter case, is the one that moves.
  const std::string& stored = found->rpath;
  const auto prefix = has_children(found->type) ? below_prefix(stored) : std::nullopt;
  return write_transaction(*link_, db_path_, [&](Session& session) -> std::expected<void, Error> {
    // Listed before anything moves, so that a folder moved below its old
    // path is not taken for one of its own children.
    std::vector<std::string> below;
    if (prefix) below = TK_TRY(rpaths_below(session, *prefix));
    Use update = TK_TRY(session.use(Sql::Rename));
    TK_TRY(rename_row(*update, stored, new_native));
    // Another caller may have moved or removed the row since it was found.
    if (session.connection().changes() == 0) return move_error(fmt::format("node not found at {}", old_native));
    for (const auto& rpath : below) {
      if (!rpath.starts_with(*prefix)) continue;
      TK_TRY(rename_row(*update, rpath, new_native + rpath.substr(stored.size())));
    }
    return {};
  });
}

}  // namespace tarvik::space_node_state
