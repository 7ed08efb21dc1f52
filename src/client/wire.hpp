// The service's wire formats as the client writes and reads them, outside
// the shared records of types.hpp: compact JSON request bodies, path
// segments, the error body (ErrorResponse), the re-key reply and the map of
// group last-update times.
//
// Pure functions; any thread may call them. No error text here repeats any
// part of a body (a body may carry a secret).
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "util/from_utf8_error.hpp"
#include "util/json_error.hpp"
#include "util/secret.hpp"

namespace tarvik::client::wire {

// True when `segment` can stand as one segment of a request path: not empty,
// not "." or "..", and none of "/", "?", "#", "%", a blank or a control byte.
bool is_plain_segment(std::string_view segment);

// The HTTP status as three digits ("404").
std::string status_text(long status);

// Fails with the position of the first invalid byte when `bytes` is not UTF-8.
[[nodiscard]] std::expected<void, util::FromUtf8Error> check_utf8(std::string_view bytes);

// What an error body tells: the service's error code (or the status as three
// digits when the body has none or cannot be read), and the text under
// `extra_key` in the body's "extra", if any.
struct ErrorResponse {
  std::string code;
  std::optional<std::string> extra;
};
// The body is read as {"code": text|null, "type": text|null, "extra": {key:
// text}|null} (or an array of up to three values in that order); unknown
// keys are passed over. Any other shape, value type or a key given twice
// makes the whole body unreadable.
ErrorResponse from_error_response(long status, std::string_view body, std::string_view extra_key);

// The re-key reply {"secret": "<hex>"}; other keys are passed over.
[[nodiscard]] std::expected<util::Secret, util::JsonError> secret_from_json(std::string_view body);

// A JSON object of group id -> last-update text. Values of another JSON
// kind, or a key given twice, fail.
[[nodiscard]] std::expected<std::map<std::string, std::string>, util::JsonError> last_updated_from_json(
    std::string_view body);

}  // namespace tarvik::client::wire
