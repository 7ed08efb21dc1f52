/*
 * Lets a test steer the running program through environment variables or an in-process hook.
 * Control enters at pause_at, which runs the installed hook if there is one and otherwise blocks
 * on the FIFO named by that pause's variable. The remaining functions read a limit or a duration
 * from the environment anew on each call. The hook is the one piece of shared state, and hook_mu
 * guards it.
 */
#include "test_settings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <mutex>
#include <string>

#include "logging.hpp"
#include "util/test_bound.hpp"

namespace tarvik::test_settings {

namespace {

constexpr std::string_view kLogTarget = "tarvik_helper::test_settings";

const char* fifo_variable(Pause pause) {
  switch (pause) {
    case Pause::BeforeEndPhase: return "TARVIK_PAUSE_BEFORE_END_PHASE_FOR_TESTING";
    case Pause::BeforeServiceDeletion: return "TARVIK_PAUSE_BEFORE_SERVICE_DELETION_FOR_TESTING";
    case Pause::BeforeLocalDeletion: return "TARVIK_PAUSE_BEFORE_LOCAL_DELETION_FOR_TESTING";
    case Pause::BeforeUnrowedMove: return "TARVIK_PAUSE_BEFORE_UNROWED_MOVE_FOR_TESTING";
    case Pause::BeforeRowStored: return "TARVIK_PAUSE_BEFORE_ROW_STORED_FOR_TESTING";
    case Pause::BeforeDownload: return "TARVIK_PAUSE_BEFORE_DOWNLOAD_FOR_TESTING";
  }
  return "";
}

std::mutex hook_mu;
PauseHook& hook() {
  static PauseHook installed;
  return installed;
}

std::optional<std::string_view> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

void wait_on_fifo(const char* fifo, std::string_view item) {
  TK_LOG_INFO(kLogTarget, "pausing before {} at {}", item, fifo);
  // Opening a FIFO for reading blocks until a writer opens it, so the wait starts here. A path
  // that cannot be opened means no pause.
  const int fd = ::open(fifo, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  char byte = 0;
  // Only an interrupted read is repeated; a byte, end of file or another error ends the wait.
  while (::read(fd, &byte, 1) < 0 && errno == EINTR) {
  }
  ::close(fd);
}

}  // namespace

void pause_at(Pause pause, std::string_view item) {
  PauseHook run;
  {
    std::lock_guard lock(hook_mu);
    // Copied under the lock and run outside it, so a hook may itself call set_pause_hook without a
    // deadlock.
    run = hook();
  }
  if (run) {
    run(pause, item);
    return;
  }
  auto fifo = variable(fifo_variable(pause));
  if (!fifo || fifo->empty()) return;
  wait_on_fifo(std::string(*fifo).c_str(), item);
}

void set_pause_hook(PauseHook installed) {
  std::lock_guard lock(hook_mu);
  hook() = std::move(installed);
}

std::optional<std::size_t> watch_limit() {
  auto text = variable("TARVIK_WATCH_LIMIT_FOR_TESTING");
  if (!text || text->empty()) return std::nullopt;
  std::size_t limit = 0;
  auto [end, error] = std::from_chars(text->data(), text->data() + text->size(), limit);
  // The whole text must be a number: "12" gives 12, while "12x" stops early and counts as unset.
  if (error != std::errc() || end != text->data() + text->size()) return std::nullopt;
  return limit;
}

std::chrono::milliseconds progress_window(std::chrono::milliseconds fallback) {
  return util::shortened_bound(variable("TARVIK_PROGRESS_WINDOW_MS_FOR_TESTING"), fallback);
}

std::chrono::milliseconds retry_unit(std::chrono::milliseconds fallback) {
  return util::shortened_bound(variable("TARVIK_RETRY_UNIT_MS_FOR_TESTING"), fallback);
}

std::chrono::milliseconds loop_period(std::chrono::milliseconds fallback) {
  return util::shortened_bound(variable("TARVIK_LOOP_PERIOD_MS_FOR_TESTING"), fallback);
}

}  // namespace tarvik::test_settings
