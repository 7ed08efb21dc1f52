/*
 * Turns environment settings, path text and file times into checked values, and makes the folders
 * the program works in. Path questions go through one splitter, components(), whose byte offsets
 * let the callers cut their answer out of the original text. join() checks nothing itself, so
 * join_checked and generate_unique_path test outside names before they reach it. The *_from
 * functions do the computing, and the cached getters feed them the environment. Failures come back
 * as std::expected or empty optionals, except in ROOT_DIR() and DB_ROOT_DIR(), which return plain
 * references and so abort instead.
 */
#include "common.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <unordered_set>

#include "errors/common.hpp"
#include "logging.hpp"
#include "util/sys.hpp"
#include "util/unicode.hpp"

namespace tarvik::common {
namespace {

constexpr std::string_view kTarget = "tarvik_helper::common";
constexpr std::string_view kOsStrFailed = "get os_str failed";

// For getters that have no way to return an error. abort() runs no static destructors and no
// atexit handlers.
[[noreturn]] void fault(const char* message) {
  std::fprintf(stderr, "%s\n", message);
  std::abort();
}

// The view points into the environment itself and holds only until that variable is changed, so
// the *_from functions copy what they keep. A variable that is set but empty gives an empty view,
// not nullopt.
std::optional<std::string_view> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// The platform's join: one "/" between the two unless `base` is empty or
// already ends in "/". `name` never begins with "/" here.
std::string join(std::string_view base, std::string_view name) {
  std::string out(base);
  // An empty `name` still adds the separator: "a" and "" give "a/", while "a/" and "" stay "a/".
  // native_path relies on both to keep a trailing "/" and to shrink repeated ones.
  if (!out.empty() && out.back() != '/') out.push_back('/');
  out += name;
  return out;
}

// One step of a path as the system splits it: "." steps inside the path and
// empty steps between repeated "/" are dropped; a leading "." is kept.
struct Component {
  enum class Kind { Root, Current, Parent, Normal };
  Kind kind;
  // Half-open byte range [begin, end) in the path given to components(); it means nothing with any
  // other string.
  std::size_t begin;
  std::size_t end;
};

// Works on the text alone and never asks the file system. "/a//b/." gives Root [0,1), Normal [1,2)
// and Normal [4,5): the empty step and the last "." leave no entry.
std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (path.starts_with('/')) {
    out.push_back({Component::Kind::Root, 0, 1});
    i = 1;
  } else if (path == "." || path.starts_with("./")) {
    out.push_back({Component::Kind::Current, 0, 1});
    // For "./a" this stands on the "/", so the loop first meets an empty step and drops it; for
    // "." it is already the end.
    i = 1;
  }
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    // ".." is kept as a step rather than cancelled against the one before it: if that one is a
    // symbolic link, the two together need not lead back to where they started.
    if (!part.empty() && part != ".") {
      out.push_back({part == ".." ? Component::Kind::Parent : Component::Kind::Normal, i, j});
    }
    i = j + 1;
  }
  return out;
}

// The last component when it is a name (not "/", ".", or "..").
std::optional<std::string_view> last_name(std::string_view path) {
  auto parts = components(path);
  if (parts.empty() || parts.back().kind != Component::Kind::Normal) return std::nullopt;
  return path.substr(parts.back().begin, parts.back().end - parts.back().begin);
}

}  // namespace

// ---- Process-wide values -------------------------------------------------

std::optional<std::string> home_dir_from(std::optional<std::string_view> home_env) {
  if (home_env && !home_env->empty()) return std::string(*home_env);
  long suggested = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size; 16384 bytes is then the first try.
  std::vector<char> buffer(suggested > 0 ? static_cast<std::size_t>(suggested) : 16384);
  for (;;) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    int rc = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    // ERANGE means the entry did not fit. Doubling from 16384 reaches the limit of 1048576 after
    // six rounds; another ERANGE at that size falls through to the check below and gives nullopt.
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    // A user without an entry is reported as rc 0 with `found` null, so both must be tested.
    if (rc != 0 || found == nullptr || found->pw_dir == nullptr || *found->pw_dir == '\0') return std::nullopt;
    // pw_dir points into `buffer`, which dies with this call, hence the copy.
    return std::string(found->pw_dir);
  }
}

std::optional<std::string> data_dir_from(std::optional<std::string_view> xdg_data_home_env,
                                         std::optional<std::string_view> home) {
  if (xdg_data_home_env && xdg_data_home_env->starts_with('/')) return std::string(*xdg_data_home_env);
  if (!home) return std::nullopt;
  return join(*home, ".local/share");
}

std::string root_dir_from(std::string_view home) { return util::utf8_lossy(join(home, "tarvik")); }

std::string db_root_dir_from(std::string_view data_dir) { return util::utf8_lossy(join(data_dir, "tarvik-app")); }

std::string http_server_from(std::optional<std::string_view> server_env) {
  if (server_env && util::is_utf8(*server_env)) return std::string(*server_env);
  return TARVIK_DEFAULT_SERVER;
}

const std::string& ROOT_DIR() {
  static const std::string value = [] {
    auto home = home_dir_from(env("HOME"));
    if (!home) fault("get root path failed");
    return root_dir_from(*home);
  }();
  return value;
}

const std::string& DB_ROOT_DIR() {
  static const std::string value = [] {
    auto home = home_dir_from(env("HOME"));
    // The view refers to `home`, which outlives the call. The result is a copy.
    auto data = data_dir_from(env("XDG_DATA_HOME"), home ? std::optional<std::string_view>(*home) : std::nullopt);
    // A missing home is not fatal by itself here: an absolute XDG_DATA_HOME is enough.
    if (!data) fault("get db root path failed");
    return db_root_dir_from(*data);
  }();
  return value;
}

const std::string& HTTP_SERVER() {
  static const std::string value = http_server_from(env("SERVER"));
  return value;
}

// ---- Text and checks of outside input ------------------------------------

bool is_plain_component(std::string_view name) {
  // System calls read a path only up to its first NUL, so a name holding one would be checked as
  // one name and used as another. Only exact "." and ".." are refused; ".profile" and "..." pass.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool is_plain_relative_path(std::string_view path) {
  if (path.empty()) return false;
  for (;;) {
    std::size_t slash = path.find('/');
    // With no slash left, substr(0, npos) takes the whole rest. For "a/" the second round sees an
    // empty part, which is how a trailing "/" gets refused.
    if (!is_plain_component(path.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

std::expected<std::string, util::GeneralError> join_checked(std::string_view base, std::string_view relative) {
  if (!is_plain_relative_path(relative)) {
    return std::unexpected(util::GeneralError(fmt::format("not a plain relative path: {}", util::quote(relative))));
  }
  return join(base, relative);
}

// ---- Paths ---------------------------------------------------------------

std::string native_path(std::string_view path) {
  std::string built;
  std::size_t start = 0;
  // Splits at each "/" and joins the parts again, keeping "." and ".." steps, unlike components().
  // For "/a//b/" the parts are "", "a", "", "b", "" and `built` grows as "", "a", "a/", "a/b",
  // "a/b/".
  for (bool first = true;; first = false) {
    std::size_t slash = path.find('/', start);
    std::string_view part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (first && part.size() == 2 && part[1] == ':') {
      built = std::string(part) + "/";
    } else {
      built = join(built, part);
    }
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  built = util::utf8_lossy(built);
  // Joining onto an empty base writes no "/", so the leading one was lost in the loop and is put
  // back here, once however many there were.
  if (path.starts_with('/')) return "/" + built;
  return built;
}

std::expected<std::string, errors::CommonErrors> get_parent_path(std::string_view path) {
  auto parts = components(path);
  if (parts.empty() || parts.back().kind == Component::Kind::Root) {
    return std::unexpected(errors::CommonErrors(errors::CommonErrors::MissingParentPathError{}));
  }
  // "." and ".." also end up here, so the parent of "." is "." again. A loop that climbs a
  // relative path must stop at "." itself, as no error will end it.
  if (parts.size() == 1) return std::string(".");
  // Cutting at the end of the step before the last also drops whatever separators lie between the
  // two: "a//b/" has steps [0,1) and [3,4) and gives "a".
  return std::string(path.substr(0, parts[parts.size() - 2].end));
}

std::expected<std::string, util::GeneralError> get_file_name(std::string_view path) {
  auto name = last_name(path);
  if (!name || !util::is_utf8(*name)) return std::unexpected(util::GeneralError(std::string(kOsStrFailed)));
  return std::string(*name);
}

std::expected<std::string, util::GeneralError> file_extension(std::string_view path) {
  auto name = last_name(path);
  // A path without a name has an empty extension, whereas get_file_name fails for it.
  if (!name) return std::string();
  std::size_t dot = name->rfind('.');
  // No dot, or only a leading one (".profile"): no extension.
  if (dot == std::string_view::npos || dot == 0) return std::string();
  std::string_view extension = name->substr(dot + 1);
  // Only the extension is checked, so a name with invalid bytes before the dot still succeeds.
  if (!util::is_utf8(extension)) return std::unexpected(util::GeneralError(std::string(kOsStrFailed)));
  return std::string(extension);
}

std::expected<std::string, util::GeneralError> os_to_string(std::optional<std::string_view> name) {
  if (!name || !util::is_utf8(*name)) return std::unexpected(util::GeneralError(std::string(kOsStrFailed)));
  return std::string(*name);
}

std::string pathbuf_to_string(std::string_view path) { return util::utf8_lossy(path); }

// ---- File times ----------------------------------------------------------

std::expected<std::string, util::GeneralError> modefied_to_rfc3339(const struct stat& status) {
  return modefied_to_rfc3339(status.st_mtim);
}

std::expected<std::string, util::GeneralError> modefied_to_rfc3339(const struct timespec& modified) {
  std::optional<util::UtcTime> time;
  // Checked before the cast to 32 bits, which could wrap a bad value into the valid range:
  // 4294967296 would become 0.
  if (modified.tv_nsec >= 0 && modified.tv_nsec < 1'000'000'000) {
    time = util::UtcTime::from_unix(modified.tv_sec, static_cast<std::uint32_t>(modified.tv_nsec));
  }
  if (!time) return std::unexpected(util::GeneralError("parse modified time failed"));
  return time->to_rfc3339();
}

std::expected<bool, util::GeneralError> is_same_time(std::string_view a, std::string_view b) {
  auto first = util::UtcTime::parse_rfc3339(a);
  if (!first) return std::unexpected(util::GeneralError::from(first.error()));
  auto second = util::UtcTime::parse_rfc3339(b);
  if (!second) return std::unexpected(util::GeneralError::from(second.error()));
  return is_same_time(*first, *second);
}

bool is_sent_time(const util::UtcTime& service, const util::UtcTime& local) {
  if (service.unix_seconds() != local.unix_seconds()) return false;
  const std::uint32_t nanos = local.nanos();
  // For local nanoseconds 123456789 the accepted values are 123456789, 123000000 and 0. A value
  // rounded up to 124000000 is refused. Cutting never changes the second, so the seconds must
  // match exactly.
  return service.nanos() == nanos || service.nanos() == nanos - nanos % 1'000'000 || service.nanos() == 0;
}

bool is_unchanged_time(TimeSide side, const util::UtcTime& now, const SeenTimes& seen) {
  if (side == TimeSide::Service) return now == seen.service;
  if (seen.local) return now == *seen.local;
  return is_same_time(now, seen.service);
}

std::expected<void, util::GeneralError> set_file_times(std::string_view path, const util::UtcTime& accessed,
                                                      const util::UtcTime& modified) {
  // Never O_CREAT or O_TRUNC: this only re-stamps a file that is already
  // there, and must not touch its contents. Opened without waiting, as a
  // FIFO would hold the thread until a reader came. The descriptor closes
  // itself on every return.
  auto file = util::sys::open_regular(path, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (!file) return std::unexpected(util::GeneralError::from(file.error()));
  // futimens takes the access time first and the modification time second.
  const struct timespec times[2] = {accessed.to_timespec(), modified.to_timespec()};
  if (auto r = util::sys::futimens(file->fd, times); !r) return std::unexpected(util::GeneralError::from(r.error()));
  // When this fails, the new times may already be visible on the file even though the call reports
  // an error.
  if (auto r = util::sys::fsync(file->fd); !r) return std::unexpected(util::GeneralError::from(r.error()));
  return {};
}

// ---- Names for kept copies -----------------------------------------------

NewPath generate_new_path(std::uint64_t n, std::string_view name, std::string_view folder,
                          std::string_view extension) {
  // Built by appending: g++ 12 at -O2 warns falsely (-Wrestrict) about the
  // inlined `"." + std::string` form.
  std::string suffix(1, '.');
  suffix += extension;
  // "a.txt.txt" with extension "txt" is cut to "a", so n = 2 gives "a_2.txt". With an empty
  // extension the suffix is just ".", so trailing dots go: "name." gives "name_1".
  std::string_view stem = name;
  while (stem.ends_with(suffix)) stem.remove_suffix(suffix.size());
  // No trailing dot for a name without extension: the service refuses names
  // that end in a period.
  std::string new_name = extension.empty() ? fmt::format("{}_{}", stem, n)
                                           : fmt::format("{}_{}.{}", stem, n, extension);
  std::string path = join(folder, new_name);
  return {std::move(new_name), std::move(path)};
}

std::expected<std::string, util::GeneralError> generate_unique_path(std::string_view name, std::string_view folder,
                                                                    std::span<const std::string> existing) {
  if (!is_plain_component(name)) {
    return std::unexpected(util::GeneralError(fmt::format("not a plain file name: {}", util::quote(name))));
  }
  std::string extension = TK_TRY(file_extension(name));
  // Holds views of the strings in `existing`, not copies.
  std::unordered_set<std::string_view> taken(existing.begin(), existing.end());
  // Ends because each n gives a different name and `existing` is finite. The result is free only
  // as far as that list tells; nothing is reserved on disk, so move_to_free_name renames without
  // replacing and asks again with the clashing name added.
  for (std::uint64_t n = 1;; ++n) {
    auto candidate = generate_new_path(n, name, folder, extension);
    if (!taken.contains(candidate.name)) return std::move(candidate.path);
  }
}

// ---- Folder operations ---------------------------------------------------

std::expected<std::vector<std::string>, util::IoError> readdir(std::string_view folder) {
  auto dir = util::sys::Directory::open(folder);
  if (!dir) {
    if (dir.error().kind() == util::IoKind::NotFound) return std::vector<std::string>();
    return std::unexpected(std::move(dir).error());
  }
  auto names = TK_TRY(dir->names());
  std::erase_if(names, [](const std::string& n) { return !util::is_utf8(n); });
  return names;
}

std::expected<void, errors::CommonErrors> create_directory(std::string_view path) {
  auto made = util::sys::mkdir(path, 0777);
  if (made) return {};
  util::IoError error = std::move(made).error();
  if (error.code() == EEXIST) {
    // Only a folder (or a link to one) counts as already created; a file in
    // its place would make every later step inside it fail.
    auto status = util::sys::stat(path);
    // If stat fails, as for a link that leads nowhere, the EEXIST from mkdir is what gets
    // reported.
    if (status && S_ISDIR(status->st_mode)) return {};
  }
  // Logged before the return below, which moves `error` away.
  TK_LOG_ERROR(kTarget, "Error creating folder: {}, {}", util::quote(path), util::io_kind_name(error.kind()));
  return std::unexpected(errors::CommonErrors(errors::CommonErrors::IOError{std::move(error)}));
}

// Looks the home folder up afresh instead of calling ROOT_DIR(), which would abort where this can
// return an error. An absolute XDG_DATA_HOME does not excuse a missing home here.
std::expected<void, util::GeneralError> check_home() {
  auto home = home_dir_from(env("HOME"));
  if (!home) {
    return std::unexpected(
        util::GeneralError("no home folder: HOME is not set and the user database names none")
            .with_known_cause(util::KnownCause::NoHome));
  }
  auto status = util::sys::stat(*home);
  if (status && S_ISDIR(status->st_mode)) return {};
  // `status` holds an error in the first and last case and a value in the middle one, so the tests
  // must keep this order. The last case covers failures such as a denied lookup.
  std::string problem = !status && status.error().kind() == util::IoKind::NotFound ? "does not exist"
                        : status ? "is not a folder"
                                 : status.error().display();
  return std::unexpected(util::GeneralError(fmt::format("the home folder {} {}", util::quote(*home), problem))
                             .with_known_cause(util::KnownCause::NoHome));
}

std::expected<void, util::IoError> create_private_directory(std::string_view path) {
  const std::filesystem::path folder{std::string(path)};
  // A bare name such as "dbs" has no parent to make, and create_directories would be handed an
  // empty path.
  if (folder.has_parent_path()) {
    std::error_code ec;
    std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return std::unexpected(util::IoError::from_errno(ec.value(), "mkdir", folder.parent_path().string()));
  }
  // EEXIST is let through because the stat below decides whether what stands there is a folder.
  if (auto made = util::sys::mkdir(path, 0700); !made && made.error().code() != EEXIST) {
    return std::unexpected(std::move(made).error());
  }
  // Follows a link, and shows the mode as it really is now, so chmod runs only when that differs
  // from 0700.
  auto status = TK_TRY(util::sys::stat(path));
  if (!S_ISDIR(status.st_mode)) return std::unexpected(util::IoError::from_errno(ENOTDIR, "mkdir", path));
  // mkdir's mode passes through the umask, and a folder made by an earlier
  // build kept whatever the umask gave it then.
  if ((status.st_mode & 07777) != 0700 && ::chmod(std::string(path).c_str(), 0700) != 0) {
    return std::unexpected(util::last_io_error("chmod", path));
  }
  return {};
}

}  // namespace tarvik::common
