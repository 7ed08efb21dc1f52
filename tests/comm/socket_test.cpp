// The control socket: its mode, a stale file replaced, peers of other users
// refused, the socket file removed only while it is ours.
#include "unix/endpoint.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "comm/mod.hpp"
#include "support/control_client.hpp"
#include "support/fake_service_comm.hpp"
#include "support/temp_dir.hpp"

namespace tarvik::comm {
namespace {

using namespace std::chrono_literals;
using testing::ControlClient;
using testing::FakeServiceComm;

HandlerFactory factory_of(std::shared_ptr<ServiceComm> handler) {
  return [handler]() -> std::expected<std::shared_ptr<ServiceComm>, util::GeneralError> { return handler; };
}

// Leaves a socket file at `path` with nobody listening, as a process that
// ended without cleaning up does.
void leave_stale_socket(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ::close(fd);
}

bool sync_now_answers(const std::string& path) {
  ControlClient client(path);
  return client.unary<api::SyncNowResponse>("SyncNow", api::SyncNowRequest{}).has_value();
}

class SocketTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  std::string path_ = dir_.at("tarvik-sync-service");
  std::shared_ptr<FakeServiceComm> fake_ = std::make_shared<FakeServiceComm>();
};

TEST_F(SocketTest, StartServesOnASocketOnlyItsUserMayUse) {
  auto server = start_comm_interface(factory_of(fake_), ServeOptions{path_});
  ASSERT_TRUE(server) << server.error().display();
  struct stat st {};
  ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_uid, ::geteuid());

  EXPECT_TRUE(sync_now_answers(path_));
  EXPECT_EQ(fake_->sync_now_receiver().recv_for(20s), true) << "SyncNow reaches the sync loop's receiver";
}

TEST_F(SocketTest, StaleSocketIsReplaced) {
  leave_stale_socket(path_);
  ASSERT_TRUE(std::filesystem::exists(path_));
  auto server = start_comm_interface(factory_of(fake_), ServeOptions{path_});
  ASSERT_TRUE(server) << server.error().display();
  EXPECT_TRUE(sync_now_answers(path_));
}

// Only a socket of our own user is removed from the path: anything else is
// left exactly as it is and the start fails with a line that says what is
// there, whose it is, and what to do.
TEST_F(SocketTest, StartRemovesNothingButOurOwnSocket) {
  namespace fs = std::filesystem;
  const uid_t nobody = 65534;
  struct Case {
    const char* name;
    std::function<void(const std::string&)> make;
    const char* kind;
    uid_t owner;
  };
  const Case cases[] = {
      {"a regular file (a mistyped TARVIK_SOCKET)",
       [](const std::string& p) { std::ofstream(p) << "keep me"; }, "a regular file", ::geteuid()},
      {"a folder", [](const std::string& p) { fs::create_directories(p + "/inside"); }, "a folder", ::geteuid()},
      {"a symbolic link to a socket of ours",
       [](const std::string& p) {
         leave_stale_socket(p + ".target");
         fs::create_symlink(p + ".target", p);
       },
       "a symbolic link", ::geteuid()},
      {"a named pipe", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a named pipe",
       ::geteuid()},
      {"a socket of another user",
       [&](const std::string& p) {
         leave_stale_socket(p);
         ASSERT_EQ(::lchown(p.c_str(), nobody, nobody), 0);
       },
       "a socket", nobody},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.owner != ::geteuid() && ::geteuid() != 0) {
      ADD_FAILURE() << "giving a file to another user needs root";
      continue;
    }
    const std::string path = dir_.at(std::string("case-") + std::to_string(&c - cases));
    c.make(path);
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    auto server = start_comm_interface(factory_of(fake_), ServeOptions{path});
    ASSERT_FALSE(server);
    const std::string line = server.error().display();
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    EXPECT_NE(line.find(path), std::string::npos) << line;
    EXPECT_NE(line.find(std::string(" is ") + c.kind + " owned by user id " + std::to_string(c.owner)),
              std::string::npos)
        << line;
    EXPECT_NE(line.find("TARVIK_SOCKET"), std::string::npos) << line;
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0) << "the file was removed";
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_uid, before.st_uid);
  }
  std::ifstream kept(dir_.at("case-0"));
  std::string text;
  std::getline(kept, text);
  EXPECT_EQ(text, "keep me");
}

TEST_F(SocketTest, HandlerFailureEndsTheStartWithItsText) {
  auto server = start_comm_interface(
      []() -> std::expected<std::shared_ptr<ServiceComm>, util::GeneralError> {
        return std::unexpected(util::GeneralError("unable to open database file"));
      },
      ServeOptions{path_});
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().display(), "unable to open database file");
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(SocketTest, PeerOfAnotherUserIsRefused) {
  auto server = serve_comm(fake_, ServeOptions{path_, ::geteuid() + 1});
  ASSERT_TRUE(server) << server.error().display();
  ControlClient client(path_);
  auto reply = client.raw(ControlClient::procedure_path("SyncNow"), {""}, 20s);
  EXPECT_EQ(reply.status.code, StatusCode::UNAVAILABLE);
  EXPECT_TRUE(fake_->calls().empty());
}

// Our client checks who listens before it sends anything: a process of
// another user at the path (one that bound the shared /tmp path first) gets
// no byte, not even the connection preface, let alone a password.
TEST_F(SocketTest, ClientRefusesAServerOfAnotherUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "listening as another user needs root";
  int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  path_.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // The credentials a peer sees are those of the process that called
  // listen(): a child that runs as nobody does it.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(2);
    ::_exit(::listen(listener, 8) == 0 ? 0 : 3);
  }
  int child_status = 0;
  ASSERT_EQ(::waitpid(child, &child_status, 0), child);
  ASSERT_TRUE(WIFEXITED(child_status) && WEXITSTATUS(child_status) == 0);

  ControlClient client(path_);
  api::LoginRequest login;
  login.set_username("ann@example.com");
  login.set_password("secret password");
  auto reply = client.unary<api::LoginResponse>("Login", login);
  ASSERT_FALSE(reply.has_value());
  EXPECT_EQ(reply.error().code, StatusCode::PERMISSION_DENIED);
  EXPECT_NE(reply.error().message.find("user id 65534"), std::string::npos) << reply.error().message;
  auto stream = client.open_stream("GetServiceStatus", api::GetServiceStatusRequest{});
  EXPECT_FALSE(stream.read_raw());
  EXPECT_EQ(stream.finish().code, StatusCode::PERMISSION_DENIED);

  // Every connection the client made is in the backlog: each one got nothing.
  ::fcntl(listener, F_SETFL, O_NONBLOCK);
  int connections = 0;
  for (int fd; (fd = ::accept(listener, nullptr, nullptr)) >= 0; ++connections) {
    char byte;
    EXPECT_EQ(::recv(fd, &byte, 1, MSG_DONTWAIT), 0) << "the client sent bytes to a server of another user";
    ::close(fd);
  }
  EXPECT_GE(connections, 1);
  ::close(listener);
}

// What a start looks at before it removes a socket of its own user.
TEST_F(SocketTest, ProbeTellsAServedSocketFromALeftOne) {
  EXPECT_EQ(unix::probe(path_), unix::Listener::Gone) << "nothing at the path";
  leave_stale_socket(path_);
  EXPECT_EQ(unix::probe(path_), unix::Listener::Refused) << "a socket its process left";
  ASSERT_TRUE(std::filesystem::remove(path_));
  auto served = serve_comm(fake_, ServeOptions{path_});
  ASSERT_TRUE(served);
  EXPECT_EQ(unix::probe(path_), unix::Listener::Answers);
  EXPECT_TRUE(sync_now_answers(path_)) << "the probe's connection harms nothing";
}

TEST(PeerCheck, ComparesThePeersUserId) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  EXPECT_EQ(unix::peer_uid(fds[0]), ::geteuid());
  EXPECT_TRUE(unix::peer_allowed(fds[0], ::geteuid()));
  EXPECT_FALSE(unix::peer_allowed(fds[0], ::geteuid() + 1));
  ::close(fds[0]);
  ::close(fds[1]);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  EXPECT_FALSE(unix::peer_allowed(pipe_fds[0], ::geteuid())) << "no credentials: refused";
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
}

TEST_F(SocketTest, BindingSteps) {
  {
    auto taken = (unix::Endpoint{path_, 0600}).incoming();
    ASSERT_TRUE(taken);
    auto second = (unix::Endpoint{path_, 0600}).incoming();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), util::IoKind::AddrInUse);
  }
  EXPECT_FALSE(std::filesystem::exists(path_)) << "released: the file is removed";

  auto too_long = (unix::Endpoint{dir_.at(std::string(120, 'x')), 0600}).incoming();
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), util::IoKind::InvalidInput);
}

TEST_F(SocketTest, ModeIsInPlaceBeforeAnyoneCanConnect) {
  // With a usual umask bind() makes the file 0755: only the chmod before
  // listen() keeps other users out from the first connection on.
  mode_t saved_umask = ::umask(022);
  bool checked = false;
  unix::Endpoint endpoint{path_, 0600};
  endpoint.before_step_for_testing = [&](std::string_view step) {
    if (step != "listen") return;
    checked = true;
    struct stat st {};
    ASSERT_EQ(::lstat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    path_.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_NE(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(errno, ECONNREFUSED) << "nobody is let in before the mode is set";
    ::close(fd);
  };
  auto incoming = std::move(endpoint).incoming();
  ::umask(saved_umask);
  ASSERT_TRUE(incoming) << incoming.error().display();
  EXPECT_TRUE(checked);
}

TEST_F(SocketTest, FileThatIsNotOurSocketAfterBindingIsRefused) {
  struct Case {
    const char* name;
    std::function<void(const std::string&)> tamper;
  };
  const Case cases[] = {
      {"replaced by a regular file",
       [](const std::string& path) {
         ASSERT_EQ(::unlink(path.c_str()), 0);
         std::ofstream(path) << "x";
       }},
      {"socket of another user",
       [](const std::string& path) {
         if (::geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
         ASSERT_EQ(::lchown(path.c_str(), 4242, static_cast<gid_t>(-1)), 0);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(path_);
    unix::Endpoint endpoint{path_, 0600};
    endpoint.before_step_for_testing = [&](std::string_view step) {
      if (step == "chmod") c.tamper(path_);
    };
    auto incoming = std::move(endpoint).incoming();
    if (::testing::Test::IsSkipped()) return;
    ASSERT_FALSE(incoming);
    EXPECT_EQ(incoming.error().kind(), util::IoKind::PermissionDenied);
  }
}

// A socket that another server still serves is never taken: the second
// start fails with one line naming the path and a remedy, and the first goes
// on answering. A server whose file was replaced meanwhile leaves the new
// file in place when it goes away.
TEST_F(SocketTest, SecondServerNeverTakesAServedSocketAndNeverRemovesAnotherFile) {
  auto first = serve_comm(fake_, ServeOptions{path_});
  ASSERT_TRUE(first);
  struct stat before {};
  ASSERT_EQ(::lstat(path_.c_str(), &before), 0);
  auto second_fake = std::make_shared<FakeServiceComm>();
  auto refused = start_comm_interface(factory_of(second_fake), ServeOptions{path_});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "another tarvik-helper listens on the control socket \"" + path_ + "\"; it is left as it is");
  EXPECT_EQ(refused.error().known_cause(), util::KnownCause::AnotherHelperOnSocket);
  struct stat after {};
  ASSERT_EQ(::lstat(path_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_TRUE(sync_now_answers(path_));
  EXPECT_EQ(fake_->calls().size(), 1u) << "the first server still answers";

  // The file removed by hand: the path is free for a second server.
  ASSERT_TRUE(std::filesystem::remove(path_));
  auto second = start_comm_interface(factory_of(second_fake), ServeOptions{path_});
  ASSERT_TRUE(second) << second.error().display();
  first->reset();  // the first server goes away; the file is not its own any more
  ASSERT_TRUE(std::filesystem::exists(path_));
  EXPECT_TRUE(sync_now_answers(path_));
  EXPECT_EQ(fake_->calls().size(), 1u);
  EXPECT_EQ(second_fake->calls().size(), 1u);
}

// Two starts at once on a path where an earlier run left its socket: the
// first holds the path's lock from before its look until it serves, so the
// second, coming in between, neither removes the file the first is about to
// replace nor serves; it ends with the line of a served socket.
TEST_F(SocketTest, AStartBetweenAnotherStartsLookAndBindLeavesThePathAlone) {
  leave_stale_socket(path_);
  struct stat before {};
  ASSERT_EQ(::lstat(path_.c_str(), &before), 0);
  auto first_in_between = lock_socket_path(path_);  // the first start, between its look and its bind
  ASSERT_TRUE(first_in_between) << first_in_between.error().display();

  auto second = start_comm_interface(factory_of(fake_), ServeOptions{path_});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().display(),
            "another tarvik-helper listens on the control socket \"" + path_ + "\"; it is left as it is");
  EXPECT_EQ(second.error().known_cause(), util::KnownCause::AnotherHelperOnSocket);
  struct stat after {};
  ASSERT_EQ(::lstat(path_.c_str(), &after), 0) << "the second start removed the file";
  EXPECT_EQ(after.st_ino, before.st_ino);

  // Once the first has gone, a start takes the path.
  first_in_between->close().value();
  auto third = start_comm_interface(factory_of(fake_), ServeOptions{path_});
  ASSERT_TRUE(third) << third.error().display();
  EXPECT_TRUE(sync_now_answers(path_));
  // A lock file of another kind is left, and the start ends naming it.
  third->reset();
  std::filesystem::remove(socket_lock_path(path_));
  std::filesystem::create_directory(socket_lock_path(path_));
  auto refused = start_comm_interface(factory_of(fake_), ServeOptions{path_});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find(socket_lock_path(path_)), std::string::npos) << refused.error().display();
  EXPECT_TRUE(std::filesystem::is_directory(socket_lock_path(path_)));
}

TEST_F(SocketTest, OpenStatusStreamDoesNotHoldUpShutdown) {
  auto server = serve_comm(fake_, ServeOptions{path_});
  ASSERT_TRUE(server);
  ControlClient client(path_);
  auto stream = client.open_stream("GetServiceStatus", api::GetServiceStatusRequest{});
  ASSERT_TRUE(stream.read_raw());
  server->reset();
  EXPECT_FALSE(stream.read_raw());
  EXPECT_NE(stream.finish().code, StatusCode::OK);
}

TEST(ControlSocketPath, EnvironmentOverridesTheDefault) {
  const char* saved = std::getenv("TARVIK_SOCKET");
  std::string kept = saved ? saved : "";
  ::unsetenv("TARVIK_SOCKET");
  EXPECT_EQ(control_socket_path(), "/tmp/tarvik-sync-service");
  ::setenv("TARVIK_SOCKET", "/run/user/1000/t.sock", 1);
  EXPECT_EQ(control_socket_path(), "/run/user/1000/t.sock");
  if (saved) {
    ::setenv("TARVIK_SOCKET", kept.c_str(), 1);
  } else {
    ::unsetenv("TARVIK_SOCKET");
  }
}

}  // namespace
}  // namespace tarvik::comm
