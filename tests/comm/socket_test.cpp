// The control socket: its mode, a stale file replaced, peers of other users
// refused, the socket file removed only while it is ours.
#include "unix/endpoint.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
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

TEST_F(SocketTest, StartFailsWhenTheOldFileCannotBeRemoved) {
  // A folder at the path cannot be unlinked: the start ends with that error
  // and serves nothing.
  std::filesystem::create_directories(path_ + "/inside");
  bool factory_ran = false;
  auto server = start_comm_interface(
      [&]() -> std::expected<std::shared_ptr<ServiceComm>, util::GeneralError> {
        factory_ran = true;
        return fake_;
      },
      ServeOptions{path_});
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().display(), "Is a directory (os error 21)");
  EXPECT_TRUE(factory_ran);
  EXPECT_TRUE(std::filesystem::is_directory(path_));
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

TEST_F(SocketTest, SecondServerTakesThePathAndKeepsItsFile) {
  auto first = serve_comm(fake_, ServeOptions{path_});
  ASSERT_TRUE(first);
  auto second_fake = std::make_shared<FakeServiceComm>();
  auto second = start_comm_interface(factory_of(second_fake), ServeOptions{path_});
  ASSERT_TRUE(second) << second.error().display();
  first->reset();  // the first server goes away; the file is not its own any more
  ASSERT_TRUE(std::filesystem::exists(path_));
  EXPECT_TRUE(sync_now_answers(path_));
  EXPECT_TRUE(fake_->calls().empty());
  EXPECT_EQ(second_fake->calls().size(), 1u);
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
