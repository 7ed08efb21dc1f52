// Paths, names, file times and the process-wide locations.
//
// Paths are UTF-8 text in "/" form. The helpers here split and rebuild them
// by the system's own rules, which differ from std::filesystem in places: the
// parent of "file.txt" is ".", the file name of "a/b/" is "b", the extension
// of "name." and of ".profile" is empty.
//
// Outside text (from the service, a local attribute, a control request) is never joined to a path
// unchecked: is_plain_component, is_plain_relative_path and join_checked decide what may be; the plain
// "/" joins of other modules take only names read from the file system or checked by these.
//
// The process-wide values ROOT_DIR(), DB_ROOT_DIR() and HTTP_SERVER() are
// computed once, on first use, by whichever thread asks first (others wait for
// that computation), and never change afterwards. The *_from functions are
// the same computations with their inputs passed in, for tests.
//
// Every function here is free of shared state; any thread may call any of
// them. readdir and create_directory block on the file system: callers run
// them on their own threads.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/common.hpp"
#include "util/general_error.hpp"
#include "util/io_error.hpp"
#include "util/time.hpp"

namespace tarvik::common {

// ---- Process-wide values -------------------------------------------------

// Development builds hand this to the database-file manager; always false here.
inline constexpr bool IS_DEV = false;

// The sync root: the home folder joined with "tarvik". When no home folder
// can be found the process writes "get root path failed" to stderr and aborts.
const std::string& ROOT_DIR();
// The database root: the application-settings folder joined with
// "tarvik-app". When it cannot be found the process writes
// "get db root path failed" to stderr and aborts.
const std::string& DB_ROOT_DIR();
// The service base URL: $SERVER when set and valid UTF-8 (an empty value too),
// else the built-in default. Never fails.
const std::string& HTTP_SERVER();

// The home folder: `home_env` (the value of $HOME) when set and not empty,
// else the passwd entry of the effective user. None when neither gives one.
std::optional<std::string> home_dir_from(std::optional<std::string_view> home_env);
// The application-settings folder: `xdg_data_home_env` (the value of
// $XDG_DATA_HOME) when it is an absolute path, else home/.local/share. A
// relative or empty value is ignored, as the XDG rules ask. None when
// neither gives a folder.
std::optional<std::string> data_dir_from(std::optional<std::string_view> xdg_data_home_env,
                                         std::optional<std::string_view> home);
// home joined with "tarvik", as text.
std::string root_dir_from(std::string_view home);
// data_dir joined with "tarvik-app", as text.
std::string db_root_dir_from(std::string_view data_dir);
// `server_env` (the value of $SERVER) when set and valid UTF-8, else the
// built-in default base URL.
std::string http_server_from(std::optional<std::string_view> server_env);

// ---- Text and checks of outside input ------------------------------------

// One file or folder name that may be joined to a path: not empty, not "."
// or "..", no "/" and no NUL.
bool is_plain_component(std::string_view name);
// A relative path made only of plain components separated by single "/":
// not empty, no leading "/", and no trailing "/" (so "a/" and "a//b" are
// refused, as is any "." or ".." step).
bool is_plain_relative_path(std::string_view path);
// `base` joined with `relative` (one "/" between them) when `relative` is a
// plain relative path; a general error naming the refused text otherwise.
// `base` is the caller's own folder and is not checked.
[[nodiscard]] std::expected<std::string, util::GeneralError> join_checked(std::string_view base,
                                                                         std::string_view relative);

// ---- Paths ---------------------------------------------------------------

// `path` rebuilt with every run of "/" shrunk to one; a leading and a
// trailing "/" stay. "a//b/" gives "a/b/", "//x" gives "/x", "" gives "".
// A first part of two bytes ending in ":" is followed by "/": "C:" gives "C:/".
std::string native_path(std::string_view path);

// The path without its last component, in "/" form; "." when that is empty
// ("file.txt" gives ".", "/a" gives "/", "a/b/" gives "a"). Fails with
// MissingParentPathError for "/" and the empty path.
[[nodiscard]] std::expected<std::string, errors::CommonErrors> get_parent_path(std::string_view path);

// The last component; a trailing "/" is ignored ("a/b/" gives "b"). Fails
// with "get os_str failed" when there is none ("/", "", "..", "a/..") or it
// is not UTF-8.
[[nodiscard]] std::expected<std::string, util::GeneralError> get_file_name(std::string_view path);

// The text after the last "." of the last component; empty when there is
// none ("a/b", ".profile", "name."). Fails with "get os_str failed" when the
// extension is not UTF-8.
[[nodiscard]] std::expected<std::string, util::GeneralError> file_extension(std::string_view path);

// The name as text. Fails with "get os_str failed" when it is absent or not
// UTF-8.
[[nodiscard]] std::expected<std::string, util::GeneralError> os_to_string(
    std::optional<std::string_view> name);

// The path as text, invalid UTF-8 replaced by U+FFFD.
std::string pathbuf_to_string(std::string_view path);

// ---- File times ----------------------------------------------------------

// The modification time as RFC 3339 text in UTC with the offset "+00:00",
// and a fraction of 3, 6 or 9 digits only when the time has one
// ("2024-05-01T08:15:30.500+00:00"). Fails with "parse modified time failed"
// when the time cannot be represented (outside the years 1 to 9999).
[[nodiscard]] std::expected<std::string, util::GeneralError> modefied_to_rfc3339(const struct stat& status);
[[nodiscard]] std::expected<std::string, util::GeneralError> modefied_to_rfc3339(const struct timespec& modified);

// "Unchanged" for file times: true when the two instants are equal at the
// finest precision both carry. A time's precision is read from its
// nanoseconds: 0 is a whole second (a file system that keeps whole seconds,
// a row or a service time written without a fraction); otherwise each
// trailing decimal zero makes it ten times coarser (".120" is a time in
// milliseconds, ".123456789" in nanoseconds). The two are equal when they lie
// less than one unit of the coarser of the two apart: two times with
// nanoseconds only when identical, a whole second and any time less than a
// second before or after it (exactly one second apart is false). A change
// made less than a second after the previous version is thus seen wherever
// both times carry their fraction, and nothing is ever taken for a change
// that the coarser side could not record. The order does not matter.
[[nodiscard]] constexpr bool is_same_time(std::int64_t a_seconds, std::uint32_t a_nanos, std::int64_t b_seconds,
                                          std::uint32_t b_nanos) {
  constexpr std::int64_t kSecond = 1'000'000'000;
  // Only neighbouring seconds can be within one second: no product below
  // can overflow.
  const std::int64_t seconds = a_seconds - b_seconds;
  if (seconds < -1 || seconds > 1) return false;
  const std::int64_t apart = seconds * kSecond + (static_cast<std::int64_t>(a_nanos) - b_nanos);
  auto unit = [](std::uint32_t nanos) {
    if (nanos == 0) return kSecond;
    std::int64_t u = 1;
    for (; nanos % 10 == 0; nanos /= 10) u *= 10;
    return u;
  };
  const std::int64_t tolerance = std::max(unit(a_nanos), unit(b_nanos));
  return apart > -tolerance && apart < tolerance;
}
[[nodiscard]] inline bool is_same_time(const util::UtcTime& a, const util::UtcTime& b) {
  return is_same_time(a.unix_seconds(), a.nanos(), b.unix_seconds(), b.nanos());
}
// is_same_time of two RFC 3339 texts. Fails with the parse error of either.
[[nodiscard]] std::expected<bool, util::GeneralError> is_same_time(std::string_view a, std::string_view b);

// True when `service` is the time `local` as a service keeps the time it is
// sent with a version: as sent, cut to milliseconds, or cut to whole seconds.
// That is what a version sent from here looks like on the service; a time
// merely near the local one (another save of the same size, elsewhere) is
// not.
[[nodiscard]] bool is_sent_time(const util::UtcTime& service, const util::UtcTime& local);

// The side a file time was read on.
enum class TimeSide : std::uint8_t { Local, Service };

// What a stored row saw of a file's times: the service's time as the
// service gave it, and the local file's time as it stood when the row was
// stored (absent in rows stored before it was kept).
struct SeenTimes {
  util::UtcTime service;
  std::optional<util::UtcTime> local;
};

// "Unchanged since the row was stored" for a file time `now` read on
// `side`: each side is judged against what that side last showed, at its own
// precision. A local time must equal the row's local time exactly (both are
// what this file system keeps, so any difference is a change, and a clamped
// or truncated time is no change); a service time must equal the row's
// service time exactly (the row keeps the time as the service gave it, so a
// colleague's save within what a time's digits seem to allow is still a
// change). A row without a local time compares the local time with the
// service's time by is_same_time, the rule before the local time was kept: a
// change within the service's precision then goes unseen until the file's
// next transfer stores its local time.
[[nodiscard]] bool is_unchanged_time(TimeSide side, const util::UtcTime& now, const SeenTimes& seen);

// Sets the access and modification times of the existing file at `path`
// and flushes it to the device. The file is opened for writing without
// creating or truncating it, and a symbolic link is not followed: a missing
// file, a link, anything but a regular file ("not a regular file"; a FIFO
// never blocks the call), or a file this process may not write is an error
// (the file-system error as a general error). The file is closed on every
// path.
[[nodiscard]] std::expected<void, util::GeneralError> set_file_times(std::string_view path,
                                                                    const util::UtcTime& accessed,
                                                                    const util::UtcTime& modified);

// ---- Names for kept copies -----------------------------------------------

struct NewPath {
  std::string name;  // e.g. "report_2.pdf"
  std::string path;  // folder joined with name
};

// The name "{stem}_{n}.{extension}" and the folder joined with it. The stem
// is `name` with every trailing repetition of "." + extension removed. An
// empty extension writes no dot: "notes" gives "notes_1" (the service refuses
// names that end in a period). `name` must be a plain component.
NewPath generate_new_path(std::uint64_t n, std::string_view name, std::string_view folder,
                          std::string_view extension);

// The folder joined with the first generate_new_path name (n = 1, 2, ...)
// that equals none of `existing`, byte for byte. Fails with the failure of
// file_extension, or when `name` is not a plain component.
[[nodiscard]] std::expected<std::string, util::GeneralError> generate_unique_path(
    std::string_view name, std::string_view folder, std::span<const std::string> existing);

// ---- Folder operations (blocking) ----------------------------------------

// The names of the entries of `folder` in the order the file system lists
// them, without "." and "..", leaving out names that are not UTF-8. A
// missing folder gives an empty list; any other failure (not a folder, no
// access, a failed read) is returned.
[[nodiscard]] std::expected<std::vector<std::string>, util::IoError> readdir(std::string_view folder);

// Creates one folder level at `path` (the parent must exist). A folder, or a
// symbolic link to one, already standing there counts as created. Anything
// else fails with IOError: a file already there gives the kind AlreadyExists.
// Failures are logged at error level as "Error creating folder: {}, {}" with
// the quoted path and the kind's name.
[[nodiscard]] std::expected<void, errors::CommonErrors> create_directory(std::string_view path);

// The home folder the sync root and the data folder are found from ($HOME,
// else the user database's) must exist before `sync` or `sync-service`
// makes anything in it: a mistyped HOME would otherwise be created. The
// error (util::KnownCause::NoHome) names the folder, or says that there is
// none.
[[nodiscard]] std::expected<void, util::GeneralError> check_home();

// Makes `path` a folder that only its owner may enter (mode 0700, whatever
// the umask): the data folder and its "dbs" folder hold the databases, the
// instance lock and staging copies of downloads, none of which is for other
// users. Missing parents are made with the usual mode; a folder already
// there (or the folder a link there leads to) is set to 0700 too.
// IoError: the folder cannot be made or set, or a non-folder stands there
// (ENOTDIR).
[[nodiscard]] std::expected<void, util::IoError> create_private_directory(std::string_view path);

}  // namespace tarvik::common
