// Endpoint handlers of TestService. Each runs under State::mu.
#include <algorithm>
#include <random>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/test_service_state.hpp"

namespace tarvik::testing {

using Json = nlohmann::ordered_json;

namespace {

// An empty segment is kept as an empty string: "/v1/nodes/" gives "", "v1", "nodes", "", while
// "/v1/nodes" gives only the first three. The patterns in route_of() rely on this, so every one of
// them starts with "" and some also end with it.
std::vector<std::string> split_path(std::string_view target) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto slash = target.find('/', start);
    // Without a further slash the count is npos, which substr() takes as the rest of the text, so
    // the last segment needs no separate branch.
    parts.emplace_back(target.substr(start, slash == std::string_view::npos ? slash : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

// Matches `parts` against a pattern where "{}" stands for one non-empty
// segment; returns that segment (or "" when the pattern has none).
std::optional<std::string> match(const std::vector<std::string>& parts, std::initializer_list<std::string_view> pattern) {
  // The counts must agree before the loop indexes `parts`. This also makes a trailing slash
  // significant, as it adds one segment.
  if (parts.size() != pattern.size()) return std::nullopt;
  std::string id;
  std::size_t i = 0;
  for (auto p : pattern) {
    if (p == "{}") {
      // An empty segment never counts as an id, so DELETE on "/v1/nodes/" stays unrouted instead
      // of reaching the handler with the id "".
      if (parts[i].empty()) return std::nullopt;
      id = parts[i];
    } else if (parts[i] != p) {
      return std::nullopt;
    }
    ++i;
  }
  return id;
}

// Reads the name only for matching faults; the handlers parse the body again and report what is
// wrong with it. The `false` makes parse() return a discarded value instead of throwing, and a
// discarded value is no object, so broken JSON ends as nullopt.
std::optional<std::string> body_name(const std::string& body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (!json.is_object() || !json.contains("name") || !json["name"].is_string()) return std::nullopt;
  return json["name"].get<std::string>();
}

// Takes the low byte of one engine output for each byte wanted. The engine is seeded once per
// thread, so later calls continue the same sequence rather than start it again.
std::string random_bytes(std::size_t n) {
  static thread_local std::mt19937_64 engine{std::random_device{}()};
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(engine() & 0xff));
  return out;
}

// An absent value becomes an explicit null, so the key stays in the answer.
Json opt(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }

// dump() throws on text that is not valid UTF-8, so whatever goes into an answer must be UTF-8
// already. Names read from a JSON body are, since the parser refuses others.
Answer json_answer(const Json& json, int status = 200) { return Answer{status, json.dump(), "application/json"}; }

// Gives nullopt both for broken JSON and for valid JSON of another kind, such as an array. Callers
// answer 400 in either case.
std::optional<nlohmann::json> parse_object(const std::string& body) {
  auto json = nlohmann::json::parse(body, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return std::nullopt;
  return json;
}

// A missing key, a null and a value of another type all read as nullopt. An empty string is a
// value and is returned, so a caller that needs text in it must check that itself.
std::optional<std::string> text_field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A slash is refused because rpath_of() joins names with it: a node called "a/b" would read as two
// levels.
bool valid_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

// Only the part before '?' is matched; without a '?' find() gives npos and the whole target is
// used. No match leaves the endpoint Unknown, which dispatch() answers with 404. The subject is
// the id from the path, or the name from the body for the two endpoints that create something.
Route route_of(const std::string& method, const std::string& target, const std::string& body) {
  auto parts = split_path(target.substr(0, target.find('?')));
  Route r;
  // Called only with a match, so `id` holds a value here. That value is "" for a pattern without
  // "{}", and then the subject stays unset.
  auto set = [&](ServiceEndpoint e, std::optional<std::string> id) {
    r.endpoint = e;
    r.path_id = *id;
    if (!id->empty()) r.subject = *id;
  };
  // The method is compared first because the same path serves several: "/v1/nodes/n5" renames with
  // PUT and deletes with DELETE. In the chains below the first matching pattern wins.
  if (method == "POST") {
    if (auto id = match(parts, {"", "v1", "tokens", "authenticate"})) set(ServiceEndpoint::Login, id);
    else if (auto id = match(parts, {"", "v1", "bulk", "spaces", "{}", "last-updated"})) set(ServiceEndpoint::LastUpdated, id);
    else if (auto id = match(parts, {"", "v1", "bulk", "get-trees"})) set(ServiceEndpoint::NodeTrees, id);
    else if (auto id = match(parts, {"", "v1", "nodes", ""})) set(ServiceEndpoint::CreateNode, id);
    else if (auto id = match(parts, {"", "v1", "nodes", "{}", "versions"})) set(ServiceEndpoint::NewVersion, id);
    else if (auto id = match(parts, {"", "v1", "objects", ""})) set(ServiceEndpoint::InitiateUpload, id);
  } else if (method == "PUT") {
    if (auto id = match(parts, {"", "v1", "tokens", "mfa"})) set(ServiceEndpoint::SubmitMfaCode, id);
    else if (auto id = match(parts, {"", "v1", "tokens", "rekey"})) set(ServiceEndpoint::Rekey, id);
    else if (auto id = match(parts, {"", "v1", "nodes", "{}"})) set(ServiceEndpoint::RenameNode, id);
    else if (auto id = match(parts, {"", "v1", "objects", "{}"})) set(ServiceEndpoint::UploadChunk, id);
  } else if (method == "GET") {
    // The listing of spaces needs its trailing slash: "/v1/spaces" has three segments, the pattern
    // four, so it is answered as unknown.
    if (auto id = match(parts, {"", "v1", "spaces", ""})) set(ServiceEndpoint::Spaces, id);
    else if (auto id = match(parts, {"", "v1", "groups", "{}"})) set(ServiceEndpoint::Groups, id);
    else if (auto id = match(parts, {"", "v1", "objects", "node", "{}"})) set(ServiceEndpoint::Download, id);
  } else if (method == "DELETE") {
    if (auto id = match(parts, {"", "v1", "nodes", "{}"})) set(ServiceEndpoint::DeleteNode, id);
  }
  // Neither path carries an id, so a fault can single out one of these requests only by the name
  // in its body. An unreadable body leaves the subject unset.
  if (r.endpoint == ServiceEndpoint::CreateNode || r.endpoint == ServiceEndpoint::InitiateUpload) {
    r.subject = body_name(body);
  }
  return r;
}

// The caller must pass a token for SubmitMfaCode and Rekey, which dereference it unchecked. The
// other endpoints do not look at it, so null is fine for them.
Answer TestService::State::dispatch(const Route& route, const httplib::Request& req, const ServiceToken* token) {
  switch (route.endpoint) {
    case ServiceEndpoint::Login: return login(req);
    case ServiceEndpoint::SubmitMfaCode: return submit_mfa_code(req, *token);
    case ServiceEndpoint::Rekey: return rekey(*token);
    case ServiceEndpoint::Spaces: return spaces_list();
    case ServiceEndpoint::Groups: return groups_list(route.path_id);
    case ServiceEndpoint::LastUpdated: return last_updated(route.path_id, req);
    case ServiceEndpoint::NodeTrees: return node_trees(req);
    case ServiceEndpoint::CreateNode: return create_node(req);
    case ServiceEndpoint::RenameNode: return rename_node(route.path_id, req);
    case ServiceEndpoint::DeleteNode: return delete_node(route.path_id);
    case ServiceEndpoint::InitiateUpload: return initiate_upload(req);
    case ServiceEndpoint::UploadChunk: return upload_chunk(route.path_id, req);
    case ServiceEndpoint::NewVersion: return new_version(route.path_id, req);
    case ServiceEndpoint::Download: return download(route.path_id);
    // Leaves the switch for the 404 below. There is no default label, so a compiler can warn when
    // a new endpoint has no case.
    case ServiceEndpoint::Unknown: break;
  }
  return error_answer(404, "error_not_found");
}

// ---------------------------------------------------------------------------
// Content helpers

std::string TestService::State::fresh_id(std::string_view prefix) { return fmt::format("{}{}", prefix, ++counter); }

// The result points into the vector, so it is good only until a group is added or removed.
ServiceGroup* TestService::State::find_group(std::string_view id) {
  for (auto& g : groups) {
    if (g.id == id) return &g;
  }
  return nullptr;
}

// The map compares std::string keys only, hence the copy of the id. The pointer survives inserting
// and erasing other nodes, as std::map does not move its elements.
ServiceNode* TestService::State::find_node(std::string_view id) {
  auto it = nodes.find(std::string(id));
  return it == nodes.end() ? nullptr : &it->second;
}

// Climbs from the node to its topmost ancestor collecting names, then joins them in reverse. A
// file "c.txt" in folder "b" of a space folder gives "b/c.txt", and the space folder itself gives
// "". The depth limit ends the climb should the parent links form a ring.
std::string TestService::State::rpath_of(const ServiceNode& node) const {
  std::vector<std::string_view> names;
  const ServiceNode* current = &node;
  for (std::size_t depth = 0; current != nullptr && depth < 10000; ++depth) {
    // The space folder adds no name, but the climb goes on through its parent if it has one.
    if (current->type != kSpaceFolder) names.push_back(current->name);
    if (!current->parent_id) break;
    // A parent id that is not stored ends the climb, and the path then starts at the highest
    // ancestor found.
    auto it = nodes.find(*current->parent_id);
    current = it == nodes.end() ? nullptr : &it->second;
  }
  std::string out;
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    if (!out.empty()) out += '/';
    out += *it;
  }
  return out;
}

// Lists the root first, then each child followed at once by all below it, siblings in ascending
// order of name. An unknown root gives an empty list. The pointers refer into `nodes`, so copy
// what is needed before erasing any of them.
std::vector<const ServiceNode*> TestService::State::subtree(std::string_view root_id) const {
  // Nodes know only their parent, so the reverse index is built by one pass over all nodes on
  // every call.
  std::multimap<std::string, const ServiceNode*> children;
  for (const auto& [id, node] : nodes) {
    if (node.parent_id) children.emplace(*node.parent_id, &node);
  }
  std::vector<const ServiceNode*> out;
  auto root = nodes.find(std::string(root_id));
  if (root == nodes.end()) return out;
  std::vector<const ServiceNode*> stack{&root->second};
  while (!stack.empty()) {
    const ServiceNode* node = stack.back();
    stack.pop_back();
    out.push_back(node);
    auto [first, last] = children.equal_range(node->id);
    std::vector<const ServiceNode*> kids;
    for (auto it = first; it != last; ++it) kids.push_back(it->second);
    // Sorted in descending order because the stack is emptied from the back: children a, b, c are
    // pushed as c, b, a and come out as a, b, c.
    std::sort(kids.begin(), kids.end(), [](auto* a, auto* b) { return a->name > b->name; });
    stack.insert(stack.end(), kids.begin(), kids.end());
  }
  return out;
}

// A node without a group, or with a group id that is not stored, changes nothing. The time set
// here is what last_updated() reports, so every handler that changes nodes has to call this.
void TestService::State::touch_group(const std::optional<std::string>& group_id) {
  if (!group_id) return;
  if (auto* g = find_group(*group_id)) g->last_updated = now_text();
}

// Fills in what the caller left blank, a new id and the parent's space and group, and returns the
// id. A parent that is not stored leaves space and group as they were. An id already in use
// replaces the stored node.
std::string TestService::State::insert_node(ServiceNode node) {
  if (node.id.empty()) node.id = fresh_id("n");
  if (node.parent_id) {
    if (auto* parent = find_node(*node.parent_id)) {
      if (node.space_id.empty()) node.space_id = parent->space_id;
      if (!node.group_id) node.group_id = parent->group_id;
    }
  }
  // Copied first, because the move on the next line leaves node.id unspecified.
  auto id = node.id;
  nodes[id] = std::move(node);
  return id;
}

namespace {

// The ordered JSON type writes the keys in the order they are set here. The path is passed in
// because working it out needs the node's ancestors.
Json node_json(const ServiceNode& n, const std::string& rpath) {
  Json j;
  j["id"] = n.id;
  j["parent_id"] = opt(n.parent_id);
  j["space_id"] = n.space_id;
  j["group_id"] = opt(n.group_id);
  j["user_id"] = nullptr;
  j["name"] = n.name;
  j["locked"] = n.locked;
  j["created"] = n.created;
  j["type"] = n.type;
  // A size set on the node wins over the real length of its content, so a node can report a size
  // without holding that many bytes.
  j["size"] = n.size.value_or(n.content.size());
  j["rpath"] = rpath;
  j["fpath"] = nullptr;
  return j;
}

}  // namespace

// ---------------------------------------------------------------------------
// Accounts and tokens

Answer TestService::State::login(const httplib::Request& req) {
  // An unreadable body and a missing field end in the same 400, since both leave the two optionals
  // empty.
  auto body = parse_object(req.body);
  auto email = body ? text_field(*body, "email") : std::nullopt;
  auto password = body ? text_field(*body, "password") : std::nullopt;
  if (!email || !password) return error_answer(400, "error_bad_request");
  auto it = accounts.find(*email);
  // An unknown account and a wrong password get the same answer.
  if (it == accounts.end() || it->second.password != *password) return error_answer(401, "error_invalid_credentials");
  // The second factor is required exactly when the account has a code, and counts as not yet
  // given. The secret is stored as raw bytes; only the answer carries it as hex.
  ServiceToken token{fresh_id("tok"), random_bytes(32), *email, it->second.mfa_code.has_value(), false, now_text()};
  tokens[token.id] = token;
  Json j;
  j["id"] = token.id;
  j["secret"] = hex_of(token.secret);
  j["generated"] = token.generated;
  j["email"] = token.email;
  j["mfaRequired"] = token.mfa_required;
  j["mfaProvided"] = token.mfa_provided;
  return json_answer(j);
}

Answer TestService::State::submit_mfa_code(const httplib::Request& req, const ServiceToken& token) {
  auto body = parse_object(req.body);
  auto code = body ? text_field(*body, "code") : std::nullopt;
  auto account = accounts.find(token.email);
  // The order of the tests matters: each one makes sure that what the next one dereferences is
  // there. An account without a code is refused too, whatever was sent.
  if (!code || account == accounts.end() || !account->second.mfa_code || *account->second.mfa_code != *code) {
    return Answer{401, "invalid-code", "text/plain"};
  }
  // Written through the map, as the `token` passed in is const.
  tokens[token.id].mfa_provided = true;
  return Answer{200, "ok", "text/plain"};
}

// Gives the token a new secret and time but keeps its id, e-mail and second-factor state, so a
// confirmed token stays confirmed.
Answer TestService::State::rekey(const ServiceToken& token) {
  // The token must be stored already: operator[] would otherwise add an entry with an empty id.
  auto& stored = tokens[token.id];
  stored.secret = random_bytes(32);
  stored.generated = now_text();
  return json_answer(Json{{"secret", hex_of(stored.secret)}});
}

// ---------------------------------------------------------------------------
// Listings

Answer TestService::State::spaces_list() {
  // Started as an array so that no spaces gives [] and not null.
  Json out = Json::array();
  for (const auto& s : spaces) out.push_back(Json{{"id", s.id}, {"name", s.name}, {"short_name", s.short_name}});
  return json_answer(out);
}

Answer TestService::State::groups_list(const std::string& space_id) {
  // Separates an unknown space, answered 404, from a known one without groups, answered with an
  // empty list.
  bool known = std::any_of(spaces.begin(), spaces.end(), [&](const auto& s) { return s.id == space_id; });
  if (!known) return error_answer(404, "error_space_not_found");
  Json out = Json::array();
  for (const auto& g : groups) {
    if (g.space_id != space_id) continue;
    out.push_back(Json{{"id", g.id}, {"name", g.name}, {"root_node_id", g.root_node_id},
                       {"read_only", g.read_only}, {"space_id", g.space_id},
                       {"logo_object_id", opt(g.logo_object_id)}});
  }
  return json_answer(out);
}

Answer TestService::State::last_updated(const std::string& space_id, const httplib::Request& req) {
  bool known = std::any_of(spaces.begin(), spaces.end(), [&](const auto& s) { return s.id == space_id; });
  if (!known) return error_answer(404, "error_space_not_found");
  auto ids = nlohmann::json::parse(req.body, nullptr, false);
  if (!ids.is_array()) return error_answer(400, "error_bad_request");
  Json out = Json::object();
  for (const auto& id : ids) {
    if (!id.is_string()) return error_answer(400, "error_bad_request");
    auto* g = find_group(id.get<std::string>());
    // An id that is unknown or belongs to another space is left out without an error, so the
    // answer may have fewer keys than were asked for. An id that is not text refuses the whole
    // request.
    if (g != nullptr && g->space_id == space_id) out[g->id] = g->last_updated;
  }
  return json_answer(out);
}

// Answers with one list per requested id, in the order of the request; an id given twice gets its
// list twice. One unknown id fails the whole request, so a client never receives part of the
// trees.
Answer TestService::State::node_trees(const httplib::Request& req) {
  auto ids = nlohmann::json::parse(req.body, nullptr, false);
  if (!ids.is_array()) return error_answer(400, "error_bad_request");
  Json out = Json::array();
  for (const auto& id : ids) {
    if (!id.is_string() || !nodes.contains(id.get<std::string>())) return error_answer(404, "error_node_not_found");
    Json list = Json::array();
    for (const auto* node : subtree(id.get<std::string>())) list.push_back(node_json(*node, rpath_of(*node)));
    out.push_back(std::move(list));
  }
  return json_answer(out);
}

// ---------------------------------------------------------------------------
// Nodes

Answer TestService::State::create_node(const httplib::Request& req) {
  auto body = parse_object(req.body);
  if (!body) return error_answer(400, "error_bad_request");
  auto parent_id = text_field(*body, "parent_id");
  auto name = text_field(*body, "name");
  auto created = text_field(*body, "created");
  auto type = body->find("type");
  // The end() test must come before the use of `type`. A number with a fraction is no integer and
  // is refused.
  if (!parent_id || !name || !created || type == body->end() || !type->is_number_integer()) {
    return error_answer(400, "error_bad_request");
  }
  auto* parent = find_node(*parent_id);
  if (parent == nullptr || parent->type == kFile) return error_answer(404, "error_parent_not_found");
  if (!valid_name(*name)) return error_answer(400, "error_invalid_name");
  // Names are unique within a parent and are compared exactly, so "A" and "a" can stand side by
  // side. A node without a parent never equals the given id.
  for (const auto& [id, n] : nodes) {
    if (n.parent_id == *parent_id && n.name == *name) return error_answer(409, "error_node_exists");
  }
  ServiceNode node;
  node.parent_id = *parent_id;
  node.name = *name;
  node.created = kept_time(*created, precision);
  node.type = type->get<int>();
  if (node.type == kFile) {
    auto object_id = text_field(*body, "object_id");
    // A missing object_id is treated like an unknown one, so both end in the same 404.
    auto upload = object_id ? uploads.find(*object_id) : uploads.end();
    if (upload == uploads.end()) return error_answer(404, "error_object_not_found");
    // Checked before anything is taken, so an unfinished upload stays in place and can still
    // receive its remaining chunks.
    if (upload->second.data.size() != upload->second.declared_size) return error_answer(400, "error_upload_incomplete");
    node.content = std::move(upload->second.data);
    // An upload serves one node only; naming the same object_id again gives 404.
    uploads.erase(upload);
  } else if (node.type != kFolder) {
    return error_answer(400, "error_bad_request");
  }
  auto id = insert_node(std::move(node));
  // The group is read from the stored node, because insert_node() is what took it over from the
  // parent.
  touch_group(nodes[id].group_id);
  return json_answer(node_json(nodes[id], rpath_of(nodes[id])));
}

// Renames and moves in one request, so parent_id is required even when only the name changes. All
// checks come before the first change.
Answer TestService::State::rename_node(const std::string& id, const httplib::Request& req) {
  auto* node = find_node(id);
  if (node == nullptr) return error_answer(404, "error_node_not_found");
  auto body = parse_object(req.body);
  auto parent_id = body ? text_field(*body, "parent_id") : std::nullopt;
  auto name = body ? text_field(*body, "name") : std::nullopt;
  if (!parent_id || !name) return error_answer(400, "error_bad_request");
  auto* parent = find_node(*parent_id);
  if (parent == nullptr || parent->type == kFile) return error_answer(404, "error_parent_not_found");
  if (!valid_name(*name)) return error_answer(400, "error_invalid_name");
  // subtree() starts with the node itself, so this refuses both the node and anything below it as
  // the new parent. Such a move would close a ring of parent links, and subtree() would then never
  // come to an end.
  for (const auto* inside : subtree(id)) {
    if (inside->id == *parent_id) return error_answer(400, "error_move_into_itself");
  }
  for (const auto& [other_id, n] : nodes) {
    // The node itself is skipped, so giving it the name and parent it already has succeeds.
    if (other_id != id && n.parent_id == *parent_id && n.name == *name) return error_answer(409, "error_node_exists");
  }
  // Touched once with the old group and again below with the new one, so a move between groups
  // shows up in both.
  touch_group(node->group_id);
  node->parent_id = *parent_id;
  node->name = *name;
  node->space_id = parent->space_id;
  node->group_id = parent->group_id;
  touch_group(node->group_id);
  return json_answer(node_json(*node, rpath_of(*node)));
}

Answer TestService::State::delete_node(const std::string& id) {
  auto* node = find_node(id);
  if (node == nullptr) return error_answer(404, "error_node_not_found");
  // Must come before the erasing, after which `node` no longer points to anything.
  touch_group(node->group_id);
  // The ids are copied out first, since erasing a node would leave the matching pointer from
  // subtree() dangling.
  std::vector<std::string> doomed;
  for (const auto* n : subtree(id)) doomed.push_back(n->id);
  for (const auto& d : doomed) nodes.erase(d);
  return Answer{204, "", "application/json"};
}

// ---------------------------------------------------------------------------
// Objects

Answer TestService::State::initiate_upload(const httplib::Request& req) {
  auto body = parse_object(req.body);
  auto space_id = body ? text_field(*body, "space_id") : std::nullopt;
  auto name = body ? text_field(*body, "name") : std::nullopt;
  // The parser marks integers from 0 upwards as unsigned, so -1 and 1.5 are refused here while 0
  // is a valid size.
  if (!space_id || !name || !body->contains("size") || !(*body)["size"].is_number_unsigned()) {
    return error_answer(400, "error_bad_request");
  }
  auto declared = (*body)["size"].get<std::uint64_t>();
  bool known = std::any_of(spaces.begin(), spaces.end(), [&](const auto& s) { return s.id == *space_id; });
  if (!known) return error_answer(404, "error_space_not_found");
  // A size equal to the limit still passes. The limit goes out as text, not as a number.
  if (declared > max_upload) {
    return json_answer(Json{{"code", "error_file_too_large"}, {"extra", {{"maxSize", std::to_string(max_upload)}}}},
                       413);
  }
  auto id = fresh_id("up");
  // Starts without data and expects chunk 0. The name is kept but does not become the node's name,
  // which create_node() takes from its own request.
  uploads[id] = ServiceUpload{*space_id, *name, declared, {}, 0};
  return Answer{200, id, "text/plain"};
}

// The last path segment is either the upload id alone or the id, an underscore and the chunk
// number: "up7_2" is chunk 2 of upload "up7". The whole segment is looked up first, so the split
// is tried only when it is no id.
Answer TestService::State::upload_chunk(const std::string& segment, const httplib::Request& req) {
  ServiceUpload* upload = nullptr;
  std::optional<std::uint64_t> index;
  if (auto it = uploads.find(segment); it != uploads.end()) {
    upload = &it->second;
  } else if (auto underscore = segment.rfind('_'); underscore != std::string::npos) {
    auto digits = segment.substr(underscore + 1);
    auto it2 = uploads.find(segment.substr(0, underscore));
    if (it2 != uploads.end() && !digits.empty() &&
        std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      upload = &it2->second;
      index = std::stoull(digits);
    }
  }
  if (upload == nullptr) return error_answer(404, "error_object_not_found");
  // An upload declared at up to 4194304 bytes may come without a number; one byte more and each
  // chunk must carry one.
  if (!index && upload->declared_size > kMaxChunk) return error_answer(400, "error_chunk_index_required");
  // Chunks are taken strictly in order from 0. A chunk sent again after it was accepted is
  // refused, as the expected number has moved on.
  if (index && *index != upload->next_index) return error_answer(400, "error_chunk_out_of_order");
  if (req.body.size() > kMaxChunk) return error_answer(413, "error_chunk_too_large");
  // Compared as text, so a missing header, which reads as "", fails like a wrong one. The checksum
  // below works the same way.
  if (req.get_header_value("Content-Length") != std::to_string(req.body.size())) {
    return error_answer(400, "error_content_length");
  }
  if (req.get_header_value("X-Content-SHA512") != sha512_hex_of(req.body)) {
    return error_answer(400, "error_checksum_mismatch");
  }
  // Keeps the stored data from ever exceeding the declared size, which lets the later completeness
  // checks compare for equality.
  if (upload->data.size() + req.body.size() > upload->declared_size) {
    return error_answer(400, "error_upload_size_exceeded");
  }
  // Nothing is changed before this point, so a refused chunk can be corrected and sent again under
  // the same number.
  upload->data += req.body;
  ++upload->next_index;
  return Answer{200, "", "text/plain"};
}

// Replaces the content of a file in place: id, name and parent stay, only content and time change.
// The upload is used up, as in create_node().
Answer TestService::State::new_version(const std::string& id, const httplib::Request& req) {
  auto* node = find_node(id);
  if (node == nullptr || node->type != kFile) return error_answer(404, "error_node_not_found");
  auto body = parse_object(req.body);
  auto created = body ? text_field(*body, "created") : std::nullopt;
  auto object_id = body ? text_field(*body, "object_id") : std::nullopt;
  if (!created || !object_id) return error_answer(400, "error_bad_request");
  auto upload = uploads.find(*object_id);
  if (upload == uploads.end()) return error_answer(404, "error_object_not_found");
  if (upload->second.data.size() != upload->second.declared_size) return error_answer(400, "error_upload_incomplete");
  node->content = std::move(upload->second.data);
  // Drops a size set earlier, so that node_json() reports the length of the new content.
  node->size.reset();
  node->created = kept_time(*created, precision);
  uploads.erase(upload);
  touch_group(node->group_id);
  return json_answer(node_json(*node, rpath_of(*node)));
}

Answer TestService::State::download(const std::string& id) {
  auto* node = find_node(id);
  // A folder has no content to send and gets the same answer as an unknown id.
  if (node == nullptr || node->type != kFile) return error_answer(404, "error_node_not_found");
  // One copy, taken now: the node may change while the body is being sent.
  Answer answer(200, {}, "application/octet-stream");
  answer.shared_body = std::make_shared<const std::string>(node->content);
  return answer;
}

}  // namespace tarvik::testing
