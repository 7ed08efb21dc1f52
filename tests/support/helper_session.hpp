// The pieces every end-to-end run of the real helper binary shares: the
// binary named by TARVIK_HELPER_BIN, a private HOME, data and runtime folder,
// a private D-Bus session with its own unlocked keyring, and the token file
// `tarvik-helper token set` reads.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/impl.hpp"
#include "support/source_dir.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"
#include "util/time.hpp"

namespace tarvik::testing {

// The script that unlocks a keyring in the private session and then runs
// the helper (scripts/keyring-session.sh: it waits until the keyring answers
// on the bus, notes its process id, which exec hands on to the helper, in
// $TK_PIDFILE when that is set, and gives the helper $TK_STDIN or nothing).
inline std::string keyring_session_script() { return std::string(source_dir()) + "/scripts/keyring-session.sh"; }

// The helper binary under test; empty when TARVIK_HELPER_BIN is not set.
inline std::string helper_binary() {
  const char* bin = std::getenv("TARVIK_HELPER_BIN");
  return bin ? bin : "";
}

// The command line that runs the helper with `args` in a D-Bus session of
// its own with an unlocked keyring.
inline std::vector<std::string> keyring_session_argv(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"dbus-run-session", "--", "bash", keyring_session_script(), "test-password",
                                   helper_binary()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

// The environment of a helper run in `dir` (made by make_private_folders)
// against `server`, with its data in the folder `data` of `dir`: info logs,
// no crash reports. Callers add what their run needs.
inline std::map<std::string, std::string> helper_env(const TempDir& dir, const std::string& server,
                                                     const std::string& data = "data") {
  return {{"HOME", dir.at("home")},       {"XDG_DATA_HOME", dir.at(data)}, {"XDG_RUNTIME_DIR", dir.at("runtime")},
          {"SERVER", server},             {"TARVIK_LOG", "info"},          {"NOSENTRY", "1"}};
}

// Makes `folders` in `dir`; "runtime" is private to the user, as
// XDG_RUNTIME_DIR has to be.
inline void make_private_folders(const TempDir& dir,
                                 std::initializer_list<const char*> folders = {"home", "data", "runtime"}) {
  for (const char* folder : folders) std::filesystem::create_directories(dir.at(folder));
  std::filesystem::permissions(dir.at("runtime"), std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
}

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Writes `content` to `path`, making its parent folders.
inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << content;
}

// The token file `tarvik-helper token set` reads: token "tok" with the bytes
// of `secret`, generated now, for `email`.
inline std::string token_file(const std::string& secret, const std::string& email) {
  std::string bytes;
  for (unsigned char c : secret) {
    if (!bytes.empty()) bytes += ',';
    bytes += std::to_string(c);
  }
  return fmt::format(R"({{"id":"tok","secret":[{}],"generated":"{}","email":"{}"}})", bytes,
                     util::UtcTime::now().to_rfc3339(), email);
}

// The process id noted in `pid_file`, once it is there; 0 when it did not
// come within `within`.
inline pid_t noted_pid(const std::string& pid_file, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (const pid_t pid = std::atoi(read_file(pid_file).c_str()); pid > 0) return pid;
    if (std::chrono::steady_clock::now() >= deadline) return 0;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A client on another device of the user `email`, holding token "tok".
inline client::ApiClient peer_client(const std::string& server, const std::string& email) {
  types::Token token{"tok", util::Secret::from_text("signing-key"), util::UtcTime::now(), email};
  return client::ApiClient::create(token, server).value();
}

// An edit made on another device: new bytes, a later time.
inline void edit_on_service(TestService& service, const std::string& id, const std::string& content) {
  auto node = service.node(id).value();
  node.content = content;
  node.size.reset();
  node.created = util::UtcTime::now().plus_seconds(60).value().to_rfc3339_z();
  service.add_node(node);
}

}  // namespace tarvik::testing
