// Unicode lower-casing for paths and names compared without regard to case.
//
// to_lower applies the full default lower-case mapping of Unicode (through
// ICU, root locale): a character may become several ("İ" gives "i̇"), and a
// capital sigma at the end of a word becomes the final small sigma. This is
// not towlower, which maps one code point to one and knows no context.
//
// Input that is not valid UTF-8 never fails: ill-formed byte sequences are
// copied through unchanged and the well-formed text around them is
// lower-cased, so the result is still a stable sort key for such input.
//
// Pure functions; any thread may call them.
#pragma once

#include <string>
#include <string_view>

namespace tarvik::util {

// The lower-case form of `text`.
std::string to_lower(std::string_view text);

// Appends the lower-case form of `text` to `out` (for callers that build many
// keys into one buffer).
void append_lower(std::string_view text, std::string& out);

}  // namespace tarvik::util
