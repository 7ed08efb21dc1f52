/*
 * Keeps a set of ids as a text file beside a database, one id per line. The writer fills a
 * temporary file and renames it over the note, and the reader parses the lines back into a sorted
 * set. A missing note and an empty one therefore read the same, as no ids.
 */
#include "dal/held_deletions.hpp"

#include <filesystem>
#include <fstream>

#include "logging.hpp"

namespace tarvik::dal {

namespace {

constexpr std::string_view kLogTarget = "tarvik_helper::dal";

// Where builds before the note became a companion kept it.
std::string old_note_path(const std::string& db_path) { return db_path + ".held-deletions"; }

}  // namespace

std::string held_deletions_path(const std::string& db_path) { return db_path + "-held-deletions"; }

std::set<std::string> read_held_deletions(const std::string& db_path) {
  std::set<std::string> held;
  std::ifstream in(held_deletions_path(db_path));
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) held.insert(line);
  }
  return held;
}

void write_held_deletions(const std::string& db_path, const std::set<std::string>& held) {
  const std::string file = held_deletions_path(db_path);
  std::error_code ignored;
  std::filesystem::remove(old_note_path(db_path), ignored);
  if (held.empty()) {
    std::filesystem::remove(file, ignored);
    return;
  }
  // No dot: the database folder would list "<file>.new" as a database.
  const std::string temporary = file + "-new";
  {
    // The inner scope closes the stream before the rename below moves the file.
    std::ofstream out(temporary, std::ios::trunc);
    for (const auto& id : held) out << id << '\n';
    // Flushing surfaces buffered write errors, so an incomplete list never replaces the previous
    // note.
    if (!out.flush()) {
      TK_LOG_WARN(kLogTarget, "cannot note the held deletions in {}", file);
      return;
    }
  }
  std::error_code failed;
  std::filesystem::rename(temporary, file, failed);
  if (failed) TK_LOG_WARN(kLogTarget, "cannot note the held deletions in {}: {}", file, failed.message());
}

}  // namespace tarvik::dal
