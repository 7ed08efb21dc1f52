// The records every part of the helper passes around, and their serial forms.
//
//   Node, NodeType       a file or folder as the service describes it
//   DBNode               the row of a node in a space database's `nodes` table
//   Space, SpaceWithGroups, Group, DBGroup
//                        spaces and groups as the service lists them, and the
//                        row of a group in a space database (with `sync`)
//   GroupPropType, DBGroupPropType, equals()
//                        comparison of two groups on chosen properties only
//   Token                the access token in memory; its secret is a Secret
//   SyncConflict, SyncConflictDetail
//                        one open conflict and the two sides it was seen with
//
// Records are plain values: a copy is deep and shares nothing with its source.
// They carry no behaviour beyond comparing, decoding and encoding.
//
// Serial forms:
//   - the JSON readers of the four service replies (token_from_json,
//     spaces_from_json, groups_from_json, node_from_json, node_trees_from_json)
//     are strict: exact keys, no duplicate keys, the JSON kind of every field
//     checked, integers only as JSON integers within range, null only for
//     optional fields. Unknown keys are passed over. A record may also come as
//     an array of its field values in declared order. Missing keys take their
//     defaults; a missing "created"/"generated" takes the clock's time, read
//     once per record. Any failure fails the whole reply with a JsonError
//     whose text never repeats any of the input;
//   - node_to_json writes all twelve keys of a node in declared order (the
//     row's `local_modified` is no key: the service never sees it).
// The reading of database rows by column name belongs to the database layer;
// node_type_from_number is the conversion both the JSON reader and the row
// reader use.
//
// Everything here is a value or a pure function; any thread may use them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json_fwd.hpp>

#include "util/clock.hpp"
#include "util/general_error.hpp"
#include "util/json.hpp"
#include "util/json_error.hpp"
#include "util/secret.hpp"
#include "util/time.hpp"

namespace tarvik::types {

// The kind of a node. Only these six values exist; every conversion from a
// number rejects the others.
enum class NodeType : std::uint8_t {
  NodeTypeSpaceFolder = 0,   // the root folder of a space
  NodeTypeGroupFolder = 1,   // the root folder of a group
  NodeTypeUserFolder = 2,    // a user folder
  NodeTypeFolderFolder = 3,  // an ordinary folder
  NodeTypeFile = 4,          // a file
  NodeTypeTrashbin = 5,      // a trash folder
};

// 0..5 give the values above; any other number fails with the general error
// "invalid node_type".
[[nodiscard]] std::expected<NodeType, util::GeneralError> node_type_from_number(std::uint8_t value);
constexpr std::uint8_t node_type_number(NodeType type) { return static_cast<std::uint8_t>(type); }
// "NodeTypeFile", ...: the text form wherever a message prints a node type.
std::string_view node_type_name(NodeType type);

// A file or folder as the service describes it. Declared order is the JSON
// order.
struct Node {
  std::string id;
  std::optional<std::string> parent_id;
  std::string space_id;
  std::optional<std::string> group_id;
  std::optional<std::string> user_id;  // kept and passed on
  std::string name;
  bool locked = false;
  util::UtcTime created;  // the service side of every time comparison
  NodeType type = NodeType::NodeTypeSpaceFolder;
  std::uint64_t size = 0;
  std::string rpath;                 // relative to the space folder
  std::optional<std::string> fpath;  // kept and passed on
  // Only in a stored row, never in the service's records: the local file's
  // modification time as it stood when the row was stored, to the
  // nanosecond. The local side of every time comparison; absent in rows
  // stored before it was kept (they compare the local file with `created`).
  std::optional<util::UtcTime> local_modified;

  friend bool operator==(const Node&, const Node&) = default;
};

// One row of a space database's `nodes` table. `type` stays a number here;
// turning it into a NodeType (and rejecting numbers above 5) belongs to the
// conversion of a row into a Node.
struct DBNode {
  std::string rpath;  // primary key
  std::string id;
  std::string space_id;
  std::string group_id;
  bool locked = false;
  util::UtcTime created;
  std::uint8_t type = 0;
  std::uint64_t size = 0;  // stored only up to the largest signed 64-bit value
  std::optional<util::UtcTime> local_modified;  // NULL in rows stored before it was kept

  friend bool operator==(const DBNode&, const DBNode&) = default;
};

struct Space {
  std::string id;    // names the space's database file
  std::string name;  // names the space's folder under the sync root
  std::string short_name;

  friend bool operator==(const Space&, const Space&) = default;
};

struct Group {
  std::string id;
  std::string name;  // names the group's folder in its space folder
  std::string root_node_id;
  bool read_only = false;
  std::string space_id;
  std::optional<std::string> logo_object_id;

  friend bool operator==(const Group&, const Group&) = default;
};

// A space with the groups the service listed for it, in the service's order.
struct SpaceWithGroups {
  Space space;
  std::vector<Group> groups;

  friend bool operator==(const SpaceWithGroups&, const SpaceWithGroups&) = default;
};

// The row of a group in a space database: the group's fields in the same
// order, then whether the user chose to synchronise it.
struct DBGroup {
  std::string id;
  std::string name;
  std::string root_node_id;
  bool read_only = false;
  std::string space_id;
  std::optional<std::string> logo_object_id;
  bool sync = false;

  friend bool operator==(const DBGroup&, const DBGroup&) = default;
};

// The group fields of a row, and a row made of a group and a `sync` flag.
Group to_group(const DBGroup& row);
DBGroup to_db_group(const Group& group, bool sync);

// Property selectors of equals().
enum class GroupPropType : std::uint8_t {
  Id = 0,
  Name = 1,
  RootNodeId = 2,
  ReadOnly = 3,
  SpaceId = 4,
  LogoObjectId = 5,
};
enum class DBGroupPropType : std::uint8_t {
  Id = 0,
  Name = 1,
  RootNodeId = 2,
  ReadOnly = 3,
  SpaceId = 4,
  LogoObjectId = 5,
  Sync = 6,
};

// True when `a` and `b` agree on every listed property, in list order,
// stopping at the first difference. Texts compare byte for byte (letter case
// counts); an absent logo differs from any present one, the empty text
// included. An empty list gives true; unlisted properties never count.
bool equals(const Group& a, const Group& b, std::span<const GroupPropType> props);
bool equals(const Group& a, const Group& b, std::initializer_list<GroupPropType> props);
bool equals(const DBGroup& a, const DBGroup& b, std::span<const DBGroupPropType> props);
bool equals(const DBGroup& a, const DBGroup& b, std::initializer_list<DBGroupPropType> props);

// The access token as the helper holds it in memory. The field names are the
// service's JSON keys.
struct Token {
  std::string id;        // sent with every signed request as X-Auth-Token
  util::Secret secret;   // the signing key; never printed
  util::UtcTime generated;  // when the secret was issued
  std::string email;
  bool mfaRequired = false;
  bool mfaProvided = false;

  friend bool operator==(const Token&, const Token&) = default;
};

// One side of a conflict, as the file-system or the service entry showed it.
struct SyncConflictDetail {
  std::string name;  // the file name
  std::uint64_t size = 0;
  util::UtcTime modified;

  friend bool operator==(const SyncConflictDetail&, const SyncConflictDetail&) = default;
};

// One open conflict; `rpath` (relative to the space folder) is its key.
struct SyncConflict {
  std::string rpath;
  std::string space_id;
  std::string space_dir;  // the local folder of the space
  Node node;
  std::optional<SyncConflictDetail> local_detail;
  std::optional<SyncConflictDetail> remote_detail;

  friend bool operator==(const SyncConflict&, const SyncConflict&) = default;
};

// Readers of service replies. `clock` gives the default of a missing
// "created" (node) or "generated" (token). The error carries what went wrong
// and the line and column where it was found, never text of the reply.
[[nodiscard]] std::expected<Token, util::JsonError> token_from_json(
    std::string_view body, const util::ClockTrait& clock = util::SystemClock::instance());
[[nodiscard]] std::expected<std::vector<Space>, util::JsonError> spaces_from_json(std::string_view body);
[[nodiscard]] std::expected<std::vector<Group>, util::JsonError> groups_from_json(std::string_view body);
[[nodiscard]] std::expected<Node, util::JsonError> node_from_json(
    std::string_view body, const util::ClockTrait& clock = util::SystemClock::instance());
// The token of a login reply already parsed by util::json::parse_strict()
// from `body`. Every text of `tree` is wiped before it returns: the reply
// holds the token's secret.
[[nodiscard]] std::expected<Token, util::JsonError> token_from_tree(
    util::json::Value& tree, std::string_view body, const util::ClockTrait& clock = util::SystemClock::instance());
// A list of node lists (one per requested root), read node by node without a
// tree of the whole reply, each string and each node within `limits`.
[[nodiscard]] std::expected<std::vector<std::vector<Node>>, util::JsonError> node_trees_from_json(
    std::string_view body, const util::ClockTrait& clock = util::SystemClock::instance(),
    const util::json::StreamLimits& limits = {});
// The same as it arrives from `source`: only the node being read and the
// piece it lies in are held besides the nodes read so far.
[[nodiscard]] std::expected<std::vector<std::vector<Node>>, util::JsonError> node_trees_from_stream(
    const util::json::PieceSource& source, const util::ClockTrait& clock = util::SystemClock::instance(),
    const util::json::StreamLimits& limits = {});
// Receives each node of a list of node lists as it is read, the lists one
// after the other in order. The node is valid only during the call: what the
// receiver keeps, it copies.
using NodeVisitor = std::function<void(const Node& node)>;
// The same reading with each node handed to `visit` instead of collected, so
// that only the node being read and its piece are held. On failure `visit`
// has seen the nodes before the fault: its receiver must drop what it built.
[[nodiscard]] std::expected<void, util::JsonError> visit_node_trees_from_stream(
    const util::json::PieceSource& source, const NodeVisitor& visit,
    const util::ClockTrait& clock = util::SystemClock::instance(), const util::json::StreamLimits& limits = {});

// The JSON object of a node: all twelve keys in declared order, absent
// optionals as null, `created` as RFC 3339 in UTC with the suffix "Z", `type`
// as its number. node_from_json of its text gives an equal node.
nlohmann::ordered_json node_to_json(const Node& node);

// Prints the node's compact JSON (test failures, debugging).
std::ostream& operator<<(std::ostream& out, const Node& node);

}  // namespace tarvik::types

// "{}" prints the node type's name.
template <>
struct fmt::formatter<tarvik::types::NodeType> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(tarvik::types::NodeType type, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(tarvik::types::node_type_name(type), ctx);
  }
};
