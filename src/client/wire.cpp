/*
 * Checks and decodes the text exchanged with the service: path segments, status codes, UTF-8 and
 * JSON replies. The JSON readers first parse the body strictly into a value tree, then decode that
 * tree, through a field table for records or member by member for maps. They differ in how they
 * fail: the error-body reader falls back to the bare status, while the secret and last-update
 * readers return a JsonError.
 */
#include "client/wire.hpp"

#include <array>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "util/json.hpp"
#include "util/unicode.hpp"

namespace tarvik::client::wire {

namespace json = util::json;
using json::Decoded;
using json::Value;


bool is_plain_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  for (char c : segment) {
    auto byte = static_cast<unsigned char>(c);
    // Compared as unsigned: where char is signed, a UTF-8 byte such as 0xc3 would be negative and
    // be refused as a control character.
    if (byte <= 0x20 || byte == 0x7f || c == '/' || c == '?' || c == '#' || c == '%') return false;
  }
  return true;
}

// Pads to three digits: 7 becomes "007", while 404 stays "404".
std::string status_text(long status) { return fmt::format("{:03}", status); }

std::expected<void, util::FromUtf8Error> check_utf8(std::string_view bytes) {
  auto valid = util::utf8_valid_up_to(bytes);
  // A valid prefix shorter than the input means a bad byte, and its length tells the error where.
  if (valid != bytes.size()) return std::unexpected(util::FromUtf8Error{valid});
  return {};
}

namespace {

// Keys of an object given twice; named by position only. A reply may carry
// tens of thousands of keys, so each is looked up once in a hash set.
bool has_duplicate_key(const Value& object) {
  std::unordered_set<std::string_view> seen;
  seen.reserve(object.members.size());
  for (const auto& member : object.members) {
    if (!seen.insert(member.key).second) return true;
  }
  return false;
}

struct RawErrorBody {
  std::optional<std::string> code;
  std::optional<std::string> type;
  std::optional<std::map<std::string, std::string>> extra;
};

Decoded<std::optional<std::map<std::string, std::string>>> read_extra(const Value& value) {
  if (value.kind == json::Kind::Null) return std::nullopt;
  if (value.kind != json::Kind::Object) return std::unexpected(json::invalid_type(value, "a map"));
  // Checked before the map is filled, because assigning by key would silently let the last value
  // win.
  if (has_duplicate_key(value)) return std::unexpected(json::DecodeError{"duplicate key in map", value.offset});
  std::map<std::string, std::string> out;
  for (const auto& member : value.members) out[member.key] = TK_TRY(json::read_string(member.value));
  return out;
}

constexpr json::Field<RawErrorBody> kErrorFields[] = {
    {"code", {}, false, [](const Value& v, RawErrorBody& r) { return json::assign(r.code, json::read_optional_string(v)); }},
    {"type", {}, false, [](const Value& v, RawErrorBody& r) { return json::assign(r.type, json::read_optional_string(v)); }},
    {"extra", {}, false, [](const Value& v, RawErrorBody& r) { return json::assign(r.extra, read_extra(v)); }},
};

struct SecretReply {
  util::Secret secret;
};

constexpr json::Field<SecretReply> kSecretFields[] = {
    {"secret", {}, true, [](const Value& v, SecretReply& r) { return json::assign(r.secret, json::read_hex_secret(v)); }},
};

}  // namespace

ErrorResponse from_error_response(long status, std::string_view body, std::string_view extra_key) {
  ErrorResponse out{status_text(status), std::nullopt};
  auto root = json::parse_strict(body);
  if (!root) return out;
  RawErrorBody raw;
  // A record that fails to decode is dropped whole: a usable code beside a malformed extra is
  // lost, and the status text stands.
  if (!json::read_record<RawErrorBody>(*root, "struct ErrorResponse", kErrorFields, raw)) return out;
  if (raw.code) out.code = *raw.code;
  if (raw.extra) {
    if (auto it = raw.extra->find(std::string(extra_key)); it != raw.extra->end()) out.extra = it->second;
  }
  return out;
}

std::expected<util::Secret, util::JsonError> secret_from_json(std::string_view body) {
  auto root = TK_TRY(json::parse_strict(body));
  SecretReply reply;
  auto read = json::read_record<SecretReply>(root, "struct Secret", kSecretFields, reply);
  // Runs before the result is looked at, so that the parsed texts are wiped after a failed decode
  // too.
  json::wipe_texts(root);
  if (!read) return std::unexpected(json::to_json_error(body, read.error()));
  return std::move(reply.secret);
}

std::expected<std::map<std::string, std::string>, util::JsonError> last_updated_from_json(std::string_view body) {
  auto root = TK_TRY(json::parse_strict(body));
  // The lambda gathers the decode errors in one place, so that each is turned into a JsonError
  // against the body below.
  auto read = [&]() -> Decoded<std::map<std::string, std::string>> {
    if (root.kind != json::Kind::Object) return std::unexpected(json::invalid_type(root, "a map"));
    if (has_duplicate_key(root)) return std::unexpected(json::DecodeError{"duplicate key in map", root.offset});
    std::map<std::string, std::string> out;
    for (const auto& member : root.members) out[member.key] = TK_TRY(json::read_string(member.value));
    return out;
  }();
  if (!read) return std::unexpected(json::to_json_error(body, read.error()));
  return std::move(read).value();
}

}  // namespace tarvik::client::wire
