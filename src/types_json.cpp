// JSON readers of the service's replies and the JSON writer of a node.
#include <ostream>

#include <nlohmann/json.hpp>

#include "types.hpp"
#include "util/json.hpp"

namespace tarvik::types {
namespace {

namespace json = util::json;
using json::Decoded;
using json::Value;

// The kind is checked before the text is parsed, so a value that is not a string fails as a wrong
// type and not as a malformed date.
Decoded<util::UtcTime> read_date_time(const Value& value) {
  if (value.kind != json::Kind::String) return std::unexpected(json::invalid_type(value, "a string"));
  auto parsed = util::UtcTime::parse(value.text);
  // The parser's message is paired with the offset of the value, which to_json_error() later needs
  // to point at a line and column of the reply.
  if (!parsed) return std::unexpected(json::DecodeError{parsed.error().message, value.offset});
  return *parsed;
}

// Works in two steps: the value must read as an 8-bit number, and that number must then belong to
// a NodeType. A number without a NodeType is an error at the value's offset, not a fallback type.
Decoded<NodeType> read_node_type(const Value& value) {
  const std::uint8_t number = TK_TRY(json::read_u8(value));
  auto type = node_type_from_number(number);
  if (!type) return std::unexpected(json::DecodeError{type.error().display(), value.offset});
  return *type;
}

// Position of "created" in kNodeFields, counted from 0: id 0, parent_id 1, space_id 2, group_id 3,
// user_id 4, name 5, locked 6, created 7. Adding, removing or moving an entry before it must
// change this number too, or the clock default would depend on whether some other key was present.
constexpr std::size_t kNodeCreated = 7;
// Pairs each key with a function that reads its value into one member. read_node(), node_lists()
// and NodeVisits share this table, so a change here applies to single nodes, collected lists and
// visited nodes alike. node_to_json() does not use it and must be kept in step by hand.
constexpr json::Field<Node> kNodeFields[] = {
    {"id", {}, false, [](const Value& v, Node& n) { return json::assign(n.id, json::read_string(v)); }},
    {"parent_id", {}, false,
     [](const Value& v, Node& n) { return json::assign(n.parent_id, json::read_optional_string(v)); }},
    {"space_id", {}, false, [](const Value& v, Node& n) { return json::assign(n.space_id, json::read_string(v)); }},
    {"group_id", {}, false,
     [](const Value& v, Node& n) { return json::assign(n.group_id, json::read_optional_string(v)); }},
    {"user_id", {}, false,
     [](const Value& v, Node& n) { return json::assign(n.user_id, json::read_optional_string(v)); }},
    {"name", {}, false, [](const Value& v, Node& n) { return json::assign(n.name, json::read_string(v)); }},
    {"locked", {}, false, [](const Value& v, Node& n) { return json::assign(n.locked, json::read_bool(v)); }},
    {"created", {}, false, [](const Value& v, Node& n) { return json::assign(n.created, read_date_time(v)); }},
    {"type", {}, true, [](const Value& v, Node& n) { return json::assign(n.type, read_node_type(v)); }},
    {"size", {}, false, [](const Value& v, Node& n) { return json::assign(n.size, json::read_u64(v)); }},
    {"rpath", {}, false, [](const Value& v, Node& n) { return json::assign(n.rpath, json::read_string(v)); }},
    {"fpath", {}, false,
     [](const Value& v, Node& n) { return json::assign(n.fpath, json::read_optional_string(v)); }},
};

// Position of "generated" in kTokenFields: id 0, secret 1, generated 2. It must follow changes to
// the order of the table, as kNodeCreated does for nodes.
constexpr std::size_t kTokenGenerated = 2;
constexpr json::Field<Token> kTokenFields[] = {
    {"id", "token_id", true, [](const Value& v, Token& t) { return json::assign(t.id, json::read_string(v)); }},
    {"secret", {}, true, [](const Value& v, Token& t) { return json::assign(t.secret, json::read_hex_secret(v)); }},
    {"generated", {}, false,
     [](const Value& v, Token& t) { return json::assign(t.generated, read_date_time(v)); }},
    {"email", {}, false, [](const Value& v, Token& t) { return json::assign(t.email, json::read_string(v)); }},
    {"mfaRequired", {}, false,
     [](const Value& v, Token& t) { return json::assign(t.mfaRequired, json::read_bool(v)); }},
    {"mfaProvided", {}, false,
     [](const Value& v, Token& t) { return json::assign(t.mfaProvided, json::read_bool(v)); }},
};

constexpr json::Field<Space> kSpaceFields[] = {
    {"id", {}, false, [](const Value& v, Space& s) { return json::assign(s.id, json::read_string(v)); }},
    {"name", {}, false, [](const Value& v, Space& s) { return json::assign(s.name, json::read_string(v)); }},
    {"short_name", {}, false,
     [](const Value& v, Space& s) { return json::assign(s.short_name, json::read_string(v)); }},
};

constexpr json::Field<Group> kGroupFields[] = {
    {"id", {}, false, [](const Value& v, Group& g) { return json::assign(g.id, json::read_string(v)); }},
    {"name", {}, false, [](const Value& v, Group& g) { return json::assign(g.name, json::read_string(v)); }},
    {"root_node_id", {}, false,
     [](const Value& v, Group& g) { return json::assign(g.root_node_id, json::read_string(v)); }},
    {"read_only", {}, false, [](const Value& v, Group& g) { return json::assign(g.read_only, json::read_bool(v)); }},
    {"space_id", {}, false, [](const Value& v, Group& g) { return json::assign(g.space_id, json::read_string(v)); }},
    {"logo_object_id", {}, false,
     [](const Value& v, Group& g) { return json::assign(g.logo_object_id, json::read_optional_string(v)); }},
};

Decoded<Node> read_node(const Value& value, const util::ClockTrait& clock) {
  Node node;
  const auto set = TK_TRY(json::read_record<Node>(value, "struct Node", kNodeFields, node));
  // The set tells an absent key from one that was read, which the member's value alone could not.
  // Only a reply without "created" gets the current time; a time that was sent is kept.
  if (!json::is_set(set, kNodeCreated)) node.created = clock.now();
  return node;
}

json::RecordLists<Node> node_lists(const util::ClockTrait& clock) {
  // The callback applies the same "created" default as read_node(). It holds the clock by
  // reference, so the returned lists must not outlive `clock`.
  return json::RecordLists<Node>("struct Node", kNodeFields, [&clock](Node& node, json::FieldSet set) {
    if (!json::is_set(set, kNodeCreated)) node.created = clock.now();
  });
}

// Hands each node to a visitor as soon as it is read; one node is held at a
// time.
class NodeVisits final : public json::RecordListsSink {
 public:
  // Both arguments are kept as references, so the visitor and the clock must live as long as this
  // object.
  NodeVisits(const NodeVisitor& visit, const util::ClockTrait& clock) : visit_(visit), clock_(clock) {}

  // List boundaries are dropped: the visitor gets one flat sequence of nodes and cannot tell where
  // one list ends and the next begins.
  void begin_list() override {}
  void end_list() override {}
  std::optional<std::size_t> field_index(std::string_view key) const override {
    // The index found here comes back in read_field(), so both must use the same table; otherwise
    // a value would land in the wrong member.
    return json::detail::field_index<Node>(kNodeFields, key);
  }
  // Both resets matter because node_ and set_ are reused. With an old set_, a record without
  // "created" that follows one with it would count as having the key and miss the clock default.
  void begin_record() override {
    node_ = Node{};
    set_ = 0;
  }
  Decoded<void> read_field(std::size_t index, const Value& value) override {
    return json::detail::read_member<Node>(kNodeFields, index, value, node_, set_);
  }
  Decoded<void> end_record(std::size_t end_offset) override {
    // Runs before the hand-over, so a record that fails this check ends in an error and never
    // reaches the visitor.
    TK_TRY(json::detail::check_required<Node>(kNodeFields, set_, end_offset));
    hand_over();
    return {};
  }
  // Takes a record that comes as one complete Value instead of field by field. It starts from a
  // fresh node_ and ends in the same hand_over(), and a failed read returns before the visitor is
  // called.
  Decoded<void> read_record(const Value& value) override {
    node_ = Node{};
    set_ = TK_TRY(json::read_record<Node>(value, "struct Node", kNodeFields, node_));
    hand_over();
    return {};
  }

 private:
  // Last step of both ways in. The default for "created" is filled before the call, so the visitor
  // sees the finished node. The node it is given is the member that the next record overwrites.
  void hand_over() {
    if (!json::is_set(set_, kNodeCreated)) node_.created = clock_.now();
    visit_(node_);
  }

  const NodeVisitor& visit_;
  const util::ClockTrait& clock_;
  Node node_;
  json::FieldSet set_ = 0;
};

Decoded<Token> read_token(const Value& value, const util::ClockTrait& clock) {
  Token token;
  const auto set = TK_TRY(json::read_record<Token>(value, "struct Token", kTokenFields, token));
  if (!json::is_set(set, kTokenGenerated)) token.generated = clock.now();
  return token;
}

Decoded<Space> read_space(const Value& value) {
  Space space;
  // The returned set is not needed, since no member of a Space is filled in here when its key is
  // absent.
  TK_TRY(json::read_record<Space>(value, "struct Space", kSpaceFields, space));
  return space;
}

Decoded<Group> read_group(const Value& value) {
  Group group;
  TK_TRY(json::read_record<Group>(value, "struct Group", kGroupFields, group));
  return group;
}

// Parses `body` and reads its root with `read`; every failure carries the
// line and column within `body`.
template <typename T, typename Read>
std::expected<T, util::JsonError> read_reply(std::string_view body, Read&& read) {
  auto root = TK_TRY(json::parse_strict(body));
  auto decoded = read(root);
  // A decode error knows only an offset, so `body` must be the same text that was parsed for the
  // line and column to be right.
  if (!decoded) return std::unexpected(json::to_json_error(body, decoded.error()));
  return std::move(decoded).value();
}

// An empty optional becomes JSON null, while an optional holding an empty string stays a string,
// so the two remain distinct in the output.
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::expected<Token, util::JsonError> token_from_json(std::string_view body, const util::ClockTrait& clock) {
  auto root = TK_TRY(json::parse_strict(body));
  return token_from_tree(root, body, clock);
}

// Changes the caller's tree: its texts are wiped whether or not the token could be read, so the
// tree cannot be decoded again afterwards.
std::expected<Token, util::JsonError> token_from_tree(util::json::Value& tree, std::string_view body,
                                                      const util::ClockTrait& clock) {
  auto token = read_token(tree, clock);
  // Must come after read_token(), which still needs the texts, and before the error return, so
  // that a failed read wipes them as well. The error is built from `body` and the token's own
  // error, not from the tree.
  json::wipe_texts(tree);
  if (!token) return std::unexpected(json::to_json_error(body, token.error()));
  return std::move(token).value();
}

std::expected<std::vector<Space>, util::JsonError> spaces_from_json(std::string_view body) {
  return read_reply<std::vector<Space>>(body,
                                        [](const Value& root) { return json::read_list<Space>(root, read_space); });
}

std::expected<std::vector<Group>, util::JsonError> groups_from_json(std::string_view body) {
  return read_reply<std::vector<Group>>(body,
                                        [](const Value& root) { return json::read_list<Group>(root, read_group); });
}

std::expected<Node, util::JsonError> node_from_json(std::string_view body, const util::ClockTrait& clock) {
  return read_reply<Node>(body, [&](const Value& root) { return read_node(root, clock); });
}

// The outer vector has one entry per list and the inner ones hold its nodes. If reading fails, the
// lists collected so far are discarded and only the error is returned.
std::expected<std::vector<std::vector<Node>>, util::JsonError> node_trees_from_json(std::string_view body,
                                                                                    const util::ClockTrait& clock,
                                                                                    const util::json::StreamLimits& limits) {
  auto nodes = node_lists(clock);
  TK_TRY(json::read_record_lists(body, nodes, limits));
  return std::move(nodes).take();
}

std::expected<std::vector<std::vector<Node>>, util::JsonError> node_trees_from_stream(
    const util::json::PieceSource& source, const util::ClockTrait& clock, const util::json::StreamLimits& limits) {
  auto nodes = node_lists(clock);
  TK_TRY(json::read_record_lists(source, nodes, limits));
  return std::move(nodes).take();
}

// Nodes are visited while the source is still being read, so an error can follow after some of
// them were already handed over. A caller that needs all or nothing has to undo that work itself.
std::expected<void, util::JsonError> visit_node_trees_from_stream(const util::json::PieceSource& source,
                                                                  const NodeVisitor& visit,
                                                                  const util::ClockTrait& clock,
                                                                  const util::json::StreamLimits& limits) {
  NodeVisits nodes(visit, clock);
  return json::read_record_lists(source, nodes, limits);
}

// Writes the same twelve keys as kNodeFields, in the same order, which ordered_json keeps as
// inserted. Absent optional members appear as null instead of being left out.
nlohmann::ordered_json node_to_json(const Node& node) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = node.id;
  out["parent_id"] = optional_text(node.parent_id);
  out["space_id"] = node.space_id;
  out["group_id"] = optional_text(node.group_id);
  out["user_id"] = optional_text(node.user_id);
  out["name"] = node.name;
  out["locked"] = node.locked;
  out["created"] = node.created.to_rfc3339_z();
  out["type"] = node_type_number(node.type);
  out["size"] = node.size;
  out["rpath"] = node.rpath;
  out["fpath"] = optional_text(node.fpath);
  return out;
}

// dump() without an indent gives a single line. It throws if a string of the node is not valid
// UTF-8.
std::ostream& operator<<(std::ostream& out, const Node& node) { return out << node_to_json(node).dump(); }

}  // namespace tarvik::types
