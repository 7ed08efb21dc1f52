// A program run in the background by an end-to-end test: its standard output
// and standard error are collected (merged) while it runs, so a test can wait
// for a line with a deadline, send it signals and wait for its end. The
// collected output goes into every failure message through output().
//
// The child runs in a process group of its own; destroying a Running kills
// that group if the child is still there, so a failed test leaves nothing
// behind.
//
// Thread-safety: one test thread uses a Running; a reader thread of its own
// collects the output.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace tarvik::testing {

// The argument and environment arrays of a child, with their storage:
// this process's environment minus the session bus and keyring variables
// and `drop`, plus (replacing) `env`.
class ChildText {
 public:
  ChildText(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::vector<std::string>& drop = {})
      : args_(argv) {
    for (char** e = environ; *e != nullptr; ++e) {
      std::string entry(*e);
      auto name = entry.substr(0, entry.find('='));
      bool dropped = env.contains(name) || name == "DBUS_SESSION_BUS_ADDRESS" || name == "GNOME_KEYRING_CONTROL";
      for (const auto& d : drop) dropped = dropped || name == d;
      if (!dropped) env_.push_back(std::move(entry));
    }
    for (const auto& [name, value] : env) env_.push_back(name + "=" + value);
    for (auto& e : env_) envp_.push_back(e.data());
    envp_.push_back(nullptr);
    for (auto& a : args_) argvp_.push_back(a.data());
    argvp_.push_back(nullptr);
  }
  ChildText(const ChildText&) = delete;
  ChildText& operator=(const ChildText&) = delete;

  char* const* argv() const { return argvp_.data(); }
  char* const* envp() const { return envp_.data(); }

 private:
  std::vector<std::string> args_, env_;
  std::vector<char*> argvp_, envp_;
};

class Running {
 public:
  // Starts `argv` with this process's environment, minus the session bus
  // and keyring variables and `drop`, plus (replacing) `env`.
  Running(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          const std::vector<std::string>& drop = {}) {
    ChildText text(argv, env, drop);

    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    int spawned = ::posix_spawnp(&pid_, text.argv()[0], &actions, &attributes, text.argv(), text.envp());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(out[1]);
    if (spawned != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    reader_ = std::thread([this, fd = out[0]] { collect(fd); });
  }

  ~Running() {
    if (pid_ > 0 && !status_) {
      ::kill(-pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ended_ = true;
    if (reader_.joinable()) reader_.join();
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

  bool started() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  std::string output() const {
    std::lock_guard lock(mu_);
    return output_;
  }
  // How often `text` occurs in the output so far.
  std::size_t count(std::string_view text) const {
    auto all = output();
    std::size_t n = 0;
    for (auto at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size())) ++n;
    return n;
  }

  // Polls `done` until it holds or `within` has passed; false then.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }
  // Waits until `text` occurs at least `times` times in the output.
  bool wait_for(std::string_view text, std::chrono::milliseconds within, std::size_t times = 1) const {
    return eventually([&] { return count(text) >= times; }, within);
  }

  // The FIFO `fifo` opened for writing once this process has it open for
  // reading (it then waits at a pause of test_settings.hpp), or -1 when it
  // ends, or `within` passes, without getting there.
  int open_when_paused(const std::string& fifo, std::chrono::milliseconds within) {
    int fd = -1;
    eventually(
        [&] {
          fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          return fd >= 0 || errno != ENXIO || wait_exit(std::chrono::milliseconds(0)).has_value();
        },
        within);
    return fd;
  }

  // The exit status; -1 when it ended by a signal, nullopt when it is still
  // running after `within` (it is then left running).
  std::optional<int> wait_exit(std::chrono::milliseconds within) {
    if (status_) return status_;
    if (pid_ <= 0) return -1;
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      int wstatus = 0;
      pid_t r = ::waitpid(pid_, &wstatus, WNOHANG);
      if (r == pid_) {
        status_ = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
        ended_ = true;
        if (reader_.joinable()) reader_.join();
        return status_;
      }
      if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

 private:
  // Reads until the pipe ends, or until the child has ended and nothing
  // more comes for a moment: a daemon the child left behind may hold the
  // pipe open.
  void collect(int fd) {
    char buffer[4096];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      int ready = ::poll(&p, 1, 50);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        if (ended_) break;
        continue;
      }
      auto n = ::read(fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      output_.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fd);
  }

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::atomic<bool> ended_{false};
  std::thread reader_;
  mutable std::mutex mu_;
  std::string output_;  // guarded by mu_
};

}  // namespace tarvik::testing
