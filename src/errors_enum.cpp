#include "errors_enum.hpp"

#include <fmt/args.h>

namespace tarvik::errors {

std::string debug_field(const std::string& value) { return util::quote(value); }

std::string debug_field(const std::optional<std::string>& value) { return util::debug_optional_text(value); }

std::string debug_field(const std::optional<std::uint16_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

namespace detail {

// The display texts of records are fixed texts of ours, so a wrong "{}" count
// is a fault of the variant's description: it shows in the tests of the
// texts, never at a user.
std::string format_fields(std::string_view text, const std::vector<Field>& fields) {
  fmt::dynamic_format_arg_store<fmt::format_context> args;
  for (const auto& field : fields) args.push_back(field.debug);
  return fmt::vformat(text, args);
}

std::string debug_record(std::string_view name, const std::vector<Field>& fields) {
  std::string out = fmt::format("{} {{ ", name);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ", ";
    out += fmt::format("{}: {}", fields[i].name, fields[i].debug);
  }
  out += " }";
  return out;
}

}  // namespace detail
}  // namespace tarvik::errors
