/*
 * Converts node types and group records, and compares groups on chosen properties. The equals()
 * overloads all end in equal_on, which calls the equal_property overload for the record type; both
 * overloads pass the properties the two records share to equal_shared_property, so one switch
 * serves Group and DBGroup.
 */
#include "types.hpp"

namespace tarvik::types {

std::expected<NodeType, util::GeneralError> node_type_from_number(std::uint8_t value) {
  // One upper bound is enough because the values run from 0 without gaps and the trash folder is
  // the highest: 5 passes, 6 fails.
  if (value > node_type_number(NodeType::NodeTypeTrashbin)) {
    return std::unexpected(util::GeneralError("invalid node_type"));
  }
  return static_cast<NodeType>(value);
}

std::string_view node_type_name(NodeType type) {
  switch (type) {
    case NodeType::NodeTypeSpaceFolder: return "NodeTypeSpaceFolder";
    case NodeType::NodeTypeGroupFolder: return "NodeTypeGroupFolder";
    case NodeType::NodeTypeUserFolder: return "NodeTypeUserFolder";
    case NodeType::NodeTypeFolderFolder: return "NodeTypeFolderFolder";
    case NodeType::NodeTypeFile: return "NodeTypeFile";
    case NodeType::NodeTypeTrashbin: return "NodeTypeTrashbin";
  }
  // Unreachable for values made through node_type_from_number.
  return "NodeTypeUnknown";
}

Group to_group(const DBGroup& row) {
  // Filled by position: id, name and root_node_id are all strings, so reordering the members would
  // swap them without a compile error.
  return Group{row.id, row.name, row.root_node_id, row.read_only, row.space_id, row.logo_object_id};
}

DBGroup to_db_group(const Group& group, bool sync) {
  return DBGroup{group.id,       group.name,           group.root_node_id, group.read_only,
                 group.space_id, group.logo_object_id, sync};
}

namespace {

// The properties the two record types share, with the selector numbers both
// enumerations agree on.
template <typename Record>
bool equal_shared_property(const Record& a, const Record& b, std::uint8_t selector) {
  // DBGroupPropType numbers arrive here too, so 0 to 5 must mean the same in both enumerations.
  switch (static_cast<GroupPropType>(selector)) {
    case GroupPropType::Id: return a.id == b.id;
    case GroupPropType::Name: return a.name == b.name;
    case GroupPropType::RootNodeId: return a.root_node_id == b.root_node_id;
    case GroupPropType::ReadOnly: return a.read_only == b.read_only;
    case GroupPropType::SpaceId: return a.space_id == b.space_id;
    case GroupPropType::LogoObjectId: return a.logo_object_id == b.logo_object_id;
  }
  return false;
}

bool equal_property(const Group& a, const Group& b, GroupPropType prop) {
  return equal_shared_property(a, b, static_cast<std::uint8_t>(prop));
}

bool equal_property(const DBGroup& a, const DBGroup& b, DBGroupPropType prop) {
  // Sync is 6, which the shared switch has no case for: passed on, it would make even equal rows
  // differ.
  if (prop == DBGroupPropType::Sync) return a.sync == b.sync;
  return equal_shared_property(a, b, static_cast<std::uint8_t>(prop));
}

// The equal_property overloads must stay above this template: argument-dependent lookup does not
// reach into their unnamed namespace.
template <typename Record, typename Prop>
bool equal_on(const Record& a, const Record& b, std::span<const Prop> props) {
  for (Prop prop : props) {
    if (!equal_property(a, b, prop)) return false;
  }
  return true;
}

}  // namespace

bool equals(const Group& a, const Group& b, std::span<const GroupPropType> props) {
  return equal_on(a, b, props);
}

bool equals(const Group& a, const Group& b, std::initializer_list<GroupPropType> props) {
  // The list's array lives until the call returns, so a view of it is enough.
  return equal_on(a, b, std::span<const GroupPropType>(props.begin(), props.size()));
}

bool equals(const DBGroup& a, const DBGroup& b, std::span<const DBGroupPropType> props) {
  return equal_on(a, b, props);
}

bool equals(const DBGroup& a, const DBGroup& b, std::initializer_list<DBGroupPropType> props) {
  return equal_on(a, b, std::span<const DBGroupPropType>(props.begin(), props.size()));
}

}  // namespace tarvik::types
