// The record of placed files: one line "<node id> <path in hex>" per
// placement.
#include "engine/placed.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "common.hpp"
#include "db.hpp"
#include "util/sys.hpp"

namespace tarvik::placed {
namespace {

// More than any real backlog of rows; a larger file is not ours to trust.
constexpr std::uintmax_t kMaxRecordBytes = 64u << 20;

std::string to_hex(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) out += fmt::format("{:02x}", static_cast<unsigned char>(c));
  return out;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    unsigned value = 0;
    for (const char c : hex.substr(i, 2)) {
      value <<= 4;
      if (c >= '0' && c <= '9') {
        value |= static_cast<unsigned>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        value |= static_cast<unsigned>(c - 'a' + 10);
      } else {
        return std::nullopt;
      }
    }
    out.push_back(static_cast<char>(value));
  }
  return out;
}

std::string line_of(std::string_view node_id, std::string_view full_path) {
  return fmt::format("{} {}\n", node_id, to_hex(full_path));
}

}  // namespace

std::string record_path_for(std::string_view db_path) { return db::placed_record_path(db_path); }

std::expected<void, util::IoError> PlacedRecord::add(std::string_view node_id, std::string_view full_path) const {
  if (path_.empty()) return {};
  const std::string folder = std::filesystem::path(path_).parent_path().string();
  TK_TRY(common::create_private_directory(folder));
  auto fd = TK_TRY(util::sys::open(path_, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  // One write per line: appends of other transfers never split it.
  TK_TRY(util::sys::write_all(fd, line_of(node_id, full_path)));
  return {};
}

std::map<std::string, std::string> PlacedRecord::read() const {
  std::map<std::string, std::string> places;
  if (path_.empty()) return places;
  std::error_code ec;
  const auto size = std::filesystem::file_size(path_, ec);
  if (ec || size > kMaxRecordBytes) return places;
  std::ifstream in(path_, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    const auto space = line.find(' ');
    if (space == std::string::npos || space == 0) continue;
    auto path = from_hex(std::string_view(line).substr(space + 1));
    if (path) places.insert_or_assign(line.substr(0, space), std::move(*path));
  }
  return places;
}

void PlacedRecord::keep_only(const std::function<bool(const std::string& node_id)>& keep) const {
  if (path_.empty()) return;
  std::error_code ec;
  if (!std::filesystem::exists(path_, ec)) return;
  std::string kept;
  for (const auto& [id, path] : read()) {
    if (keep(id)) kept += line_of(id, path);
  }
  if (kept.empty()) {
    std::filesystem::remove(path_, ec);
    return;
  }
  // Written beside and renamed over, so that a kill leaves one whole record.
  const std::string temporary = path_ + ".new";
  {
    auto fd = util::sys::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (!fd || !util::sys::write_all(*fd, kept)) return;
  }
  std::filesystem::rename(temporary, path_, ec);
}

}  // namespace tarvik::placed
