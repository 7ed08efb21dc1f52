// The record of placed files: one line "<node id> <path in hex>" per
// placement.
#include "engine/placed.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>

#include <fmt/format.h>

#include "common.hpp"
#include "db.hpp"
#include "util/sys.hpp"

namespace tarvik::placed {
namespace {

// A node id, a blank and a path of PATH_MAX bytes in hex fit; a longer line
// is not one of ours and is passed over.
constexpr std::size_t kMaxLineBytes = 16u << 10;
constexpr std::size_t kReadBytes = 64u << 10;
// Lines a record may hold beyond two per node: the notes of a few killed
// passes of a small space.
constexpr std::size_t kSpareLines = 16384;

constexpr std::string_view kHexDigits = "0123456789abcdef";

void append_hex(std::string& out, std::string_view bytes) {
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    out.push_back(kHexDigits[byte >> 4]);
    out.push_back(kHexDigits[byte & 0xF]);
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> from_hex(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = hex_value(hex[i]);
    const int low = hex_value(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high << 4 | low));
  }
  return out;
}

std::string line_of(std::string_view node_id, std::string_view full_path) {
  std::string line;
  line.reserve(node_id.size() + 2 + full_path.size() * 2);
  line.append(node_id);
  line.push_back(' ');
  append_hex(line, full_path);
  line.push_back('\n');
  return line;
}

// The node id of a line (without its newline); empty when the line is not
// in the record's form.
std::string_view id_of(std::string_view line) {
  const auto space = line.find(' ');
  if (space == std::string_view::npos || space == 0) return {};
  return line.substr(0, space);
}

// The lines of a file, read in blocks; a line longer than kMaxLineBytes is
// passed over whole. The last line needs no newline.
class LineReader {
 public:
  explicit LineReader(const util::sys::UniqueFd& fd) : fd_(fd) {}

  // The next line, none at the end; an error when the file cannot be read.
  std::expected<std::optional<std::string_view>, util::IoError> next() {
    for (;;) {
      if (const auto newline = buffer_.find('\n', at_); newline != std::string::npos) {
        const std::string_view line = std::string_view(buffer_).substr(at_, newline - at_);
        at_ = newline + 1;
        if (std::exchange(skipping_, false) || line.size() > kMaxLineBytes) continue;
        return line;
      }
      if (ended_) return last_line();
      TK_TRY(fill());
    }
  }

 private:
  std::optional<std::string_view> last_line() {
    if (at_ == buffer_.size() || skipping_ || buffer_.size() - at_ > kMaxLineBytes) return std::nullopt;
    const std::string_view line = std::string_view(buffer_).substr(at_);
    at_ = buffer_.size();
    return line;
  }

  std::expected<void, util::IoError> fill() {
    buffer_.erase(0, at_);
    at_ = 0;
    if (buffer_.size() > kMaxLineBytes) {
      buffer_.clear();
      skipping_ = true;
    }
    const std::size_t kept = buffer_.size();
    buffer_.resize(kept + kReadBytes);
    const std::size_t got = TK_TRY(util::sys::read(fd_, std::span<char>(buffer_.data() + kept, kReadBytes)));
    buffer_.resize(kept + got);
    ended_ = got == 0;
    return {};
  }

  const util::sys::UniqueFd& fd_;
  std::string buffer_;
  std::size_t at_ = 0;
  bool skipping_ = false;  // within a line too long to keep
  bool ended_ = false;
};

// Opens the record for reading; none when there is no record.
std::expected<std::optional<util::sys::UniqueFd>, util::IoError> open_to_read(const std::string& path) {
  auto fd = util::sys::open(path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (!fd && fd.error().kind() == util::IoKind::NotFound) return std::nullopt;
  if (!fd) return std::unexpected(std::move(fd).error());
  return std::optional<util::sys::UniqueFd>(std::move(*fd));
}

// The descriptors add() keeps, one per record path, from a record's first
// placement until it is pruned. Few: one per space synced by this process.
std::mutex appenders_mu;
std::unordered_map<std::string, util::sys::UniqueFd> appenders;  // guarded by appenders_mu

// The kept descriptor of `path`, opened (with its folder made) when there is
// none or the file it names is no longer the record (removed with its
// space's database, say). Called with appenders_mu held.
std::expected<const util::sys::UniqueFd*, util::IoError> appender_for(const std::string& path) {
  if (const auto kept = appenders.find(path); kept != appenders.end()) {
    struct stat status {};
    if (::fstat(kept->second.get(), &status) == 0 && status.st_nlink > 0) return &kept->second;
    appenders.erase(kept);
  }
  TK_TRY(common::create_private_directory(std::filesystem::path(path).parent_path().string()));
  auto fd = TK_TRY(util::sys::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  return &appenders.insert_or_assign(path, std::move(fd)).first->second;
}

// Writes `text` to `fd` in blocks.
class BlockWriter {
 public:
  explicit BlockWriter(const util::sys::UniqueFd& fd) : fd_(fd) {}
  std::expected<void, util::IoError> add(std::string_view line) {
    pending_.append(line);
    pending_.push_back('\n');
    if (pending_.size() < kReadBytes) return {};
    return flush();
  }
  std::expected<void, util::IoError> flush() {
    TK_TRY(util::sys::write_all(fd_, pending_));
    pending_.clear();
    return {};
  }

 private:
  const util::sys::UniqueFd& fd_;
  std::string pending_;
};

}  // namespace

std::string record_path_for(std::string_view db_path) { return db::placed_record_path(db_path); }

std::size_t max_lines_for(std::size_t nodes) { return 2 * nodes + kSpareLines; }

std::expected<void, util::IoError> PlacedRecord::add(std::string_view node_id, std::string_view full_path) const {
  if (path_.empty()) return {};
  const std::string line = line_of(node_id, full_path);
  const std::lock_guard lock(appenders_mu);
  const auto* fd = TK_TRY(appender_for(path_));
  // One write per line: a kill never leaves half of one.
  if (auto written = util::sys::write_all(*fd, line); !written) {
    appenders.erase(path_);
    return std::unexpected(std::move(written).error());
  }
  return {};
}

std::expected<Places, util::IoError> PlacedRecord::read(std::size_t nodes_in_pass) const {
  Places places;
  if (path_.empty()) return places;
  auto fd = TK_TRY(open_to_read(path_));
  if (!fd) return places;
  const std::size_t bound = max_lines_for(nodes_in_pass);
  LineReader lines(*fd);
  for (std::size_t count = 1;; ++count) {
    const auto line = TK_TRY(lines.next());
    if (!line) break;
    if (count > bound) {
      return std::unexpected(util::IoError::custom(
          util::IoKind::FileTooLarge,
          fmt::format("the record of placed files {} holds more than {} lines for {} nodes", path_, bound,
                      nodes_in_pass)));
    }
    const std::string_view id = id_of(*line);
    if (id.empty()) continue;
    auto path = from_hex(line->substr(id.size() + 1));
    if (path) places.insert_or_assign(std::string(id), std::move(*path));
  }
  return places;
}

void PlacedRecord::keep_only(const std::function<bool(const std::string& node_id)>& keep) const {
  if (path_.empty()) return;
  const std::lock_guard lock(appenders_mu);
  appenders.erase(path_);
  auto fd = open_to_read(path_);
  if (!fd || !*fd) return;
  // First the last line of each node kept: only those nodes are held here,
  // a handful once a pass has stored its rows.
  std::unordered_map<std::string, std::size_t> last_line;
  {
    LineReader lines(**fd);
    std::string id;
    for (std::size_t number = 0;; ++number) {
      auto line = lines.next();
      if (!line) return;
      if (!*line) break;
      id.assign(id_of(**line));
      if (!id.empty() && keep(id)) last_line.insert_or_assign(id, number);
    }
  }
  if (last_line.empty()) {
    (void)util::sys::unlink(path_);
    return;
  }
  if (::lseek((*fd)->get(), 0, SEEK_SET) != 0) return;
  // Written beside and renamed over, so that a kill leaves one whole record.
  const std::string temporary = path_ + ".new";
  {
    auto out = util::sys::open(temporary, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (!out) return;
    BlockWriter writer(*out);
    LineReader lines(**fd);
    for (std::size_t number = 0;; ++number) {
      auto line = lines.next();
      if (!line) return;
      if (!*line) break;
      const auto kept = last_line.find(std::string(id_of(**line)));
      if (kept != last_line.end() && kept->second == number && !writer.add(**line)) return;
    }
    if (!writer.flush()) return;
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path_, ec);
}

}  // namespace tarvik::placed
