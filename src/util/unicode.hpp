// Unicode text: the one UTF-8 validity rule, and lower-casing for paths and
// names compared without regard to case.
//
// Validity is Unicode's well-formed UTF-8: no overlong forms, no surrogates,
// nothing above U+10FFFF. Every check of outside text (names on disk, service
// bodies, control requests, log messages) uses these functions, so the rule
// is the same everywhere.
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

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvik::util {

// The first sequence of a text: `length` is its length when it is
// well-formed, else 0; then `ill_formed` is the length of its maximal
// ill-formed subpart (at least 1), which is what one U+FFFD stands for.
struct Utf8Sequence {
  std::size_t length = 0;
  std::size_t ill_formed = 0;
};
// The first sequence of `text`; for an empty text both lengths are 0.
Utf8Sequence utf8_sequence(std::string_view text);

// True when `text` is well-formed UTF-8.
bool is_utf8(std::string_view text);
// The length of the longest well-formed prefix of `text`.
std::size_t utf8_valid_up_to(std::string_view text);
// `bytes` as UTF-8 text, each maximal ill-formed subpart replaced by one
// U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The lower-case form of `text`.
std::string to_lower(std::string_view text);

// Appends the lower-case form of `text` to `out` (for callers that build many
// keys into one buffer).
void append_lower(std::string_view text, std::string& out);

}  // namespace tarvik::util
