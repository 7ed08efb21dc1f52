// The held-deletions note of a space: the node ids of service deletions that
// one pass held back as a mass deletion, so that the next pass (even of
// another one-shot run) can tell that it sees the same absences.
//
// It is a companion of the space database ("<space>.sqlite-held-deletions"
// beside "<space>.sqlite"): the database folder lists it under its space's
// name, never as a database of its own, and removing the space's database
// removes it (db.hpp). Notes of older builds ("<space>.sqlite.held-deletions")
// are removed whenever a note is written.
//
// A note is replaced whole through a rename, so a kill leaves the old list or
// the new. An unreadable note reads as empty: the deletion then waits once
// more. Plain functions; the space lock of the pass orders writers.
#pragma once

#include <set>
#include <string>

namespace tarvik::dal {

// The note's path for the space database at `db_path`.
std::string held_deletions_path(const std::string& db_path);

std::set<std::string> read_held_deletions(const std::string& db_path);
// An empty set removes the note. Failures are logged as warnings.
void write_held_deletions(const std::string& db_path, const std::set<std::string>& held);

}  // namespace tarvik::dal
