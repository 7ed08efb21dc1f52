/*
 * Keeps the reasons why a sync pass is due and decides whether one should run. Detectors raise
 * flags in the ChangeState held by a ChangeStateCell, should_sync reads them without clearing
 * them, and reset_change clears them and stamps the time. The cell also keeps a bounded log of
 * changed paths, which callers query with a mark taken earlier, and the last update time seen for
 * each group. The probe feeds that memory: it reads the groups from the database, asks the service
 * for their update times and passes the answers to the cell. Free functions forward to one
 * process-wide cell. The last part stands apart and tests a time of day against a text window.
 */
#include "change_state.hpp"

#include <algorithm>
#include <cctype>
#include <map>
#include <vector>

#include <fmt/format.h>

#include "client/mod.hpp"
#include "common.hpp"
#include "dal/tarvik.hpp"
#include "logging.hpp"

namespace tarvik::change_state {

namespace {

constexpr std::string_view kLogTarget = "tarvik_helper::change_state";
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kMargin = 60;  // seconds on either side of the window

// Only these properties count as a group change. The sync setting needs no entry, because
// switching it moves the group into or out of the index that groups_differ compares.
constexpr types::DBGroupPropType kGroupProps[] = {
    types::DBGroupPropType::Id,       types::DBGroupPropType::Name,
    types::DBGroupPropType::SpaceId,  types::DBGroupPropType::ReadOnly,
    types::DBGroupPropType::RootNodeId, types::DBGroupPropType::LogoObjectId,
};

// Synchronised groups by id; a later group with the same id replaces an
// earlier one.
std::map<std::string_view, const types::DBGroup*> synced_by_id(std::span<const types::DBGroup> groups) {
  // Keys and pointers refer into groups, so the index is valid only while that array stays alive
  // and unchanged.
  std::map<std::string_view, const types::DBGroup*> index;
  for (const auto& g : groups) {
    if (g.sync) index.insert_or_assign(g.id, &g);
  }
  return index;
}

// Ignores order and groups that are not synchronised. With equal sizes, finding every id of the
// first index in the second proves that the id sets match, so no search the other way is needed.
bool groups_differ(std::span<const types::DBGroup> before, std::span<const types::DBGroup> after) {
  auto first = synced_by_id(before);
  auto second = synced_by_id(after);
  if (first.size() != second.size()) return true;
  for (const auto& [id, group] : first) {
    auto it = second.find(id);
    if (it == second.end() || !types::equals(*group, *it->second, kGroupProps)) return true;
  }
  return false;
}

bool spaces_differ(const types::Space& a, const types::Space& b) {
  return a.id != b.id || a.name != b.name || a.short_name != b.short_name;
}

std::string_view bool_text(bool b) { return b ? "true" : "false"; }

}  // namespace

std::string ChangeState::pretty_debug() const {
  std::string last = last_sync ? fmt::format("Some(\n        {},\n    )", last_sync->to_rfc3339_z()) : "None";
  return fmt::format(
      "ChangeState {{\n"
      "    file_system_changed: {},\n"
      "    tarvik_changed: {},\n"
      "    groups_changed: {},\n"
      "    spaces_changed: {},\n"
      "    conflicts_detected: {},\n"
      "    errors_detected: {},\n"
      "    last_sync: {},\n"
      "}}",
      bool_text(file_system_changed), bool_text(tarvik_changed), bool_text(groups_changed),
      bool_text(spaces_changed), bool_text(conflicts_detected), bool_text(errors_detected), last);
}

// The text is parsed first, so a malformed time is an error even before any sync. A difference of
// zero does not count as newer, and a false result leaves a flag raised earlier as it is.
std::expected<bool, util::GeneralError> ChangeState::check_if_tarvik_changed(std::string_view updated) {
  auto time = util::UtcTime::parse_rfc3339(updated);
  if (!time) return std::unexpected(util::GeneralError::from(time.error()));
  if (!last_sync) return false;
  if (time->seconds_since_truncated(*last_sync) <= 0) return false;
  tarvik_changed = true;
  TK_LOG_INFO(kLogTarget, "tarvik changed");
  return true;
}

// ---- ChangeStateCell ---------------------------------------------------------

std::expected<bool, errors::ChangeStateErrors> ChangeStateCell::should_sync() {
  std::lock_guard lock(mu_);
  TK_LOG_INFO(kLogTarget, "changed-state: {}", state_.pretty_debug());
  const auto& s = state_;
  return s.file_system_changed || s.tarvik_changed || s.groups_changed || s.spaces_changed ||
         s.conflicts_detected || s.errors_detected || !s.last_sync;
}

// Clears flags and waiting notes but keeps the change log, its count and the remembered group
// times, so marks handed out earlier stay usable.
std::expected<void, errors::ChangeStateErrors> ChangeStateCell::reset_change() {
  auto now = clock_.now();
  std::lock_guard lock(mu_);
  state_ = ChangeState{};
  state_.last_sync = now;
  // While some folders are unwatched the flag goes straight up again, so should_sync keeps
  // answering true after each pass.
  state_.file_system_changed = unwatched_.has_value();
  waiting_note_.reset();
  return {};
}

// Passing no folders forgets the record but does not lower file_system_changed; that is left to
// reset_change.
void ChangeStateCell::set_unwatched(std::optional<UnwatchedFolders> folders) {
  std::lock_guard lock(mu_);
  if (folders) state_.file_system_changed = true;
  unwatched_ = std::move(folders);
}

// change_count_ counts every path ever noted while changes_ holds only the latest kChangesKept.
// The two together let first_change_since turn a mark into a position in the log.
void ChangeStateCell::note_change(std::string path) {
  std::lock_guard lock(mu_);
  changes_.push_back(std::move(path));
  ++change_count_;
  if (changes_.size() > kChangesKept) changes_.pop_front();
}

// Take the mark before the work to be guarded, then pass it to first_change_since to learn what
// was noted in between.
std::uint64_t ChangeStateCell::change_mark() {
  std::lock_guard lock(mu_);
  return change_count_;
}

namespace {

// `path` at `folder`, below it, or a folder above it (removed or renamed,
// it takes the folder along).
bool touches(std::string_view path, std::string_view folder) {
  if (path.empty()) return true;
  // The shorter path must be a prefix that ends at a slash or at the very end. For the folder
  // /a/b, the paths /a and /a/b/c touch it, but /a/bc does not, since the character after the
  // prefix is c.
  const auto [shorter, longer] = path.size() <= folder.size() ? std::pair{path, folder} : std::pair{folder, path};
  return longer.starts_with(shorter) && (longer.size() == shorter.size() || longer[shorter.size()] == '/');
}

}  // namespace

// No value means nothing relevant happened. An empty string means that a change cannot be ruled
// out or named, and any other value is the first touching path that own does not claim.
std::optional<std::string> ChangeStateCell::first_change_since(std::uint64_t mark, std::string_view folder,
                                                              const std::function<bool(std::string_view)>& own) {
  // Holds copies, because the log may change once the lock is released.
  std::vector<std::string> touching;
  {
    std::lock_guard lock(mu_);
    if (mark >= change_count_) return std::nullopt;
    // With a mark of 5 and a count of 8, the last three entries are new. If the log kept only two
    // of them, one is lost and the answer is the empty string.
    const std::uint64_t since = change_count_ - mark;
    if (since > changes_.size()) return std::string();  // older than what is kept
    for (auto it = changes_.end() - static_cast<std::ptrdiff_t>(since); it != changes_.end(); ++it) {
      if (it->empty()) return std::string();
      if (touches(*it, folder)) touching.push_back(*it);
    }
  }
  // The caller's rule runs outside the lock.
  for (auto& path : touching) {
    // Without a rule no path is claimed, so the first touching one is returned.
    if (!own || !own(path)) return std::move(path);
  }
  return std::nullopt;
}

// Notes gather until reset_change drops them: first a, then b reads as "a; b".
void ChangeStateCell::add_waiting_note(std::string_view note) {
  std::lock_guard lock(mu_);
  if (!waiting_note_) {
    waiting_note_ = std::string(note);
  } else {
    waiting_note_->append("; ").append(note);
  }
}

std::optional<std::string> ChangeStateCell::waiting_note() {
  std::lock_guard lock(mu_);
  return waiting_note_;
}

std::optional<UnwatchedFolders> ChangeStateCell::unwatched() {
  std::lock_guard lock(mu_);
  return unwatched_;
}

// Does nothing while no stamp exists, so this call cannot end the state in which should_sync
// always answers true.
std::expected<void, errors::ChangeStateErrors> ChangeStateCell::set_last_sync(util::UtcTime time) {
  std::lock_guard lock(mu_);
  // Moving the stamp to the end of the pass would hide every service update
  // made while the pass ran; only an earlier time is taken.
  if (state_.last_sync && time < *state_.last_sync) state_.last_sync = time;
  return {};
}

// Takes the flag as a member pointer, so the four setters below share one locked write. The lock
// is released before the log line is written.
std::expected<void, errors::ChangeStateErrors> ChangeStateCell::raise(bool ChangeState::*flag,
                                                                       std::string_view log_line) {
  {
    std::lock_guard lock(mu_);
    state_.*flag = true;
  }
  TK_LOG_INFO(kLogTarget, "{}", log_line);
  return {};
}

std::expected<void, errors::ChangeStateErrors> ChangeStateCell::file_system_change() {
  return raise(&ChangeState::file_system_changed, "file system changed");
}

std::expected<void, errors::ChangeStateErrors> ChangeStateCell::set_groups_changed() {
  return raise(&ChangeState::groups_changed, "group changed");
}

std::expected<void, errors::ChangeStateErrors> ChangeStateCell::conflicts_detected() {
  return raise(&ChangeState::conflicts_detected, "conflicts detected");
}

std::expected<void, errors::ChangeStateErrors> ChangeStateCell::error_detected() {
  return raise(&ChangeState::errors_detected, "errors detected");
}

// Only ever raises the flag; equal lists leave an earlier finding standing.
std::expected<void, errors::ChangeStateErrors> ChangeStateCell::detect_groups_changed(
    std::span<const types::DBGroup> before, std::span<const types::DBGroup> after) {
  std::lock_guard lock(mu_);
  if (groups_differ(before, after)) {
    state_.groups_changed = true;
    TK_LOG_INFO(kLogTarget, "group changed");
  }
  return {};
}

std::expected<void, errors::ChangeStateErrors> ChangeStateCell::detect_spaces_changed(
    std::span<const types::Space> before, std::span<const types::Space> after) {
  std::lock_guard lock(mu_);
  // The loop below assigns the flag instead of only raising it, so without this return an equal
  // pair would wipe out an earlier finding.
  if (state_.spaces_changed) return {};
  // Besides being a change in itself, a different length would let after[i] run past its end in
  // the loop.
  if (before.size() != after.size()) {
    state_.spaces_changed = true;
    TK_LOG_INFO(kLogTarget, "spaces changed: {}", true);
    return {};
  }
  // Spaces are compared by position, so the same spaces in another order count as changed. The
  // break keeps the next equal pair from setting the flag back to false.
  for (std::size_t i = 0; i < before.size(); ++i) {
    state_.spaces_changed = spaces_differ(before[i], after[i]);
    TK_LOG_INFO(kLogTarget, "spaces changed: {}", state_.spaces_changed);
    if (state_.spaces_changed) break;
  }
  return {};
}

// Remembers the latest time per space and group and reports whether one is new or different. An
// earlier time counts as well, since the test is for inequality.
std::expected<bool, errors::ChangeStateErrors> ChangeStateCell::check_group_updates(
    std::string_view space_id, const std::map<std::string, std::string>& updates) {
  // Every time is parsed before the lock is taken and before anything is stored, so one malformed
  // text leaves the remembered times untouched. The pointers refer to keys of updates, which
  // outlives them.
  std::vector<std::pair<const std::string*, util::UtcTime>> times;
  times.reserve(updates.size());
  for (const auto& [group_id, text] : updates) {
    auto time = util::UtcTime::parse_rfc3339(text);
    if (!time) return std::unexpected(util::GeneralError::from(time.error()));
    times.emplace_back(&group_id, *time);
  }

  std::lock_guard lock(mu_);
  // Before the first pass that cleared the flags every pass runs anyway;
  // the times are only learned.
  const bool learning = !state_.last_sync;
  bool changed = false;
  for (const auto& [group_id, time] : times) {
    auto key = std::make_pair(std::string(space_id), *group_id);
    auto it = seen_updates_.find(key);
    if (it == seen_updates_.end()) {
      seen_updates_.emplace(std::move(key), time);
      // The loop goes on after the first change so that all times are stored; stopping here would
      // report the remaining ones again at the next probe.
      changed = changed || !learning;
    } else if (it->second != time) {
      it->second = time;
      changed = changed || !learning;
    }
  }
  if (changed) {
    state_.tarvik_changed = true;
    TK_LOG_INFO(kLogTarget, "tarvik changed");
  }
  return changed;
}

ChangeState ChangeStateCell::snapshot() {
  std::lock_guard lock(mu_);
  return state_;
}

// ---- Process-wide record -------------------------------------------------------

ChangeStateCell& CHANGE_STATE() {
  // Built on the first call, which the language makes safe across threads, and shared by all the
  // forwarding functions below.
  static ChangeStateCell cell;
  return cell;
}

std::expected<Guard, errors::ChangeStateErrors> get_mutex() { return CHANGE_STATE().get_mutex(); }
std::expected<bool, errors::ChangeStateErrors> should_sync() { return CHANGE_STATE().should_sync(); }
std::expected<void, errors::ChangeStateErrors> reset_change() { return CHANGE_STATE().reset_change(); }
std::expected<void, errors::ChangeStateErrors> set_last_sync(util::UtcTime time) {
  return CHANGE_STATE().set_last_sync(time);
}
std::expected<void, errors::ChangeStateErrors> file_system_change() { return CHANGE_STATE().file_system_change(); }
std::expected<void, errors::ChangeStateErrors> set_groups_changed() { return CHANGE_STATE().set_groups_changed(); }
std::expected<void, errors::ChangeStateErrors> conflicts_detected() { return CHANGE_STATE().conflicts_detected(); }
std::expected<void, errors::ChangeStateErrors> error_detected() { return CHANGE_STATE().error_detected(); }
std::expected<void, errors::ChangeStateErrors> detect_groups_changed(std::span<const types::DBGroup> before,
                                                                     std::span<const types::DBGroup> after) {
  return CHANGE_STATE().detect_groups_changed(before, after);
}
std::expected<void, errors::ChangeStateErrors> detect_spaces_changed(std::span<const types::Space> before,
                                                                     std::span<const types::Space> after) {
  return CHANGE_STATE().detect_spaces_changed(before, after);
}

// ---- Change probe ---------------------------------------------------------------------

std::expected<void, errors::ChangeStateErrors> check_if_tarvik_changed(const client::ApiClientTrait& client,
                                                                       std::string_view db_root,
                                                                       ChangeStateCell& cell) {
  auto db = TK_TRY(dal::DBState::create(db_root));
  auto groups = TK_TRY(db.get_groups());

  // Group ids by space, each space's ids in the order read.
  std::vector<std::pair<std::string, std::vector<std::string>>> spaces;
  // Maps a space id to its position in spaces, which keeps the order of first appearance: groups
  // of spaces B, A, B give the entries B with two ids and A with one.
  std::map<std::string, std::size_t, std::less<>> index;
  for (auto& g : groups) {
    auto [it, fresh] = index.try_emplace(g.space_id, spaces.size());
    if (fresh) spaces.push_back({g.space_id, {}});
    spaces[it->second].second.push_back(std::move(g.id));
  }

  // Asks one request per space and stops at the first change. Spaces not reached keep their old
  // remembered times, so their updates are still found by a later probe.
  for (const auto& [space_id, ids] : spaces) {
    auto updates = TK_TRY(client.bulk_get_space_groups_last_update(space_id, ids));
    // The whole answer is checked, so every time it holds is remembered
    // before the probe stops asking.
    if (TK_TRY(cell.check_group_updates(space_id, updates))) return {};
  }
  return {};
}

std::expected<void, errors::ChangeStateErrors> check_if_tarvik_changed(const client::ApiClientTrait& client) {
  return check_if_tarvik_changed(client, common::DB_ROOT_DIR(), CHANGE_STATE());
}

// ---- Automatic-sync window -------------------------------------------------------

namespace {

enum class ParseKind { OutOfRange, Invalid, TooShort, TooLong };

util::DateTimeParseError parse_error(ParseKind kind) {
  switch (kind) {
    case ParseKind::OutOfRange: return {"input is out of range"};
    case ParseKind::Invalid: return {"input contains invalid characters"};
    case ParseKind::TooShort: return {"premature end of input"};
    case ParseKind::TooLong: return {"trailing input"};
  }
  return {"input contains invalid characters"};
}

// One or two digits after optional leading blanks; `text` moves past them.
std::expected<int, ParseKind> take_number(std::string_view& text) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front()))) text.remove_prefix(1);
  if (text.empty()) return std::unexpected(ParseKind::TooShort);
  if (!std::isdigit(static_cast<unsigned char>(text.front()))) return std::unexpected(ParseKind::Invalid);
  int value = 0;
  // Stops after two digits, so "123:00" yields 12 and leaves "3:00", which parse_hour_minute then
  // rejects because no colon follows.
  for (int i = 0; i < 2 && !text.empty() && std::isdigit(static_cast<unsigned char>(text.front())); ++i) {
    value = value * 10 + (text.front() - '0');
    text.remove_prefix(1);
  }
  return value;
}

}  // namespace

// Returns seconds since midnight: "08:30" gives 8 * 3600 + 30 * 60 = 30600, and "7:5" is accepted
// as 25500. Blanks are allowed before either number but not after the minutes, and 24:00 is out of
// range.
std::expected<int, util::DateTimeParseError> parse_hour_minute(std::string_view text) {
  auto hour = take_number(text);
  if (!hour) return std::unexpected(parse_error(hour.error()));
  if (*hour > 23) return std::unexpected(parse_error(ParseKind::OutOfRange));
  if (text.empty()) return std::unexpected(parse_error(ParseKind::TooShort));
  if (text.front() != ':') return std::unexpected(parse_error(ParseKind::Invalid));
  text.remove_prefix(1);
  auto minute = take_number(text);
  if (!minute) return std::unexpected(parse_error(minute.error()));
  if (*minute > 59) return std::unexpected(parse_error(ParseKind::OutOfRange));
  if (!text.empty()) return std::unexpected(parse_error(ParseKind::TooLong));
  return *hour * 3600 + *minute * 60;
}

// Expects now as nanoseconds since midnight, on the same scale as the parsed limits. The parts are
// views into range, which lives as long as the call.
std::expected<bool, errors::ChangeStateErrors> time_in_the_range(std::chrono::nanoseconds now, std::string range) {
  std::vector<std::string_view> parts;
  std::string_view rest = range;
  for (;;) {
    auto dash = rest.find('-');
    // Without a dash the whole rest becomes the last part, so parts[0] always exists. Parts after
    // the second are ignored.
    parts.push_back(rest.substr(0, dash));
    if (dash == std::string_view::npos) break;
    rest.remove_prefix(dash + 1);
  }
  // Parsed before the parts are counted, so unreadable text gives a parse error, while a lone
  // "08:00" gives LimitRangeError.
  const std::int64_t start = TK_TRY(parse_hour_minute(parts[0]));
  if (parts.size() < 2) return std::unexpected(errors::ChangeStateErrors::LimitRangeError{});
  const std::int64_t end = TK_TRY(parse_hour_minute(parts[1]));

  const std::int64_t n = now.count();
  // Whole seconds of (a - b), truncated toward zero as integer division does.
  auto seconds = [](std::int64_t a_nanos, std::int64_t b_nanos) { return (a_nanos - b_nanos) / kNanosPerSecond; };
  const std::int64_t s = start * kNanosPerSecond;
  const std::int64_t e = end * kNanosPerSecond;

  // Both limits are whole minutes, so this holds exactly when start is not after end. Otherwise,
  // for 22:00-06:00, a time matches if it is before 06:01 or after 21:59: 23:00 matches and 12:00
  // does not.
  if (start - end < kMargin) {
    // The first clause covers the inside of the window, the other two the minute on either side of
    // each limit. For 08:00-17:00, 07:59:30 gives after_start = -30 and matches; 17:02 gives
    // before_end = -120 and does not. Equal limits match only around that one time.
    const auto after_start = seconds(n, s);
    const auto before_end = seconds(e, n);
    return (after_start >= kMargin && before_end >= kMargin) || std::abs(after_start) < kMargin ||
           std::abs(before_end) < kMargin;
  }
  // The window spans midnight.
  return seconds(n, e) < kMargin || seconds(s, n) < kMargin;
}

}  // namespace tarvik::change_state
