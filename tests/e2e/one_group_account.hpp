// The account most end-to-end tests start from: the user "ann@example.com"
// with private folders (home, data, runtime), the test service knowing the
// user's token "tok", and one space "Space" (s1) with one group "Team" (g1,
// root node r1), which each test seeds further. A fixture derives from it
// and keeps its own way of running the helper.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "e2e/helper_process.hpp"
#include "support/helper_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace tarvik::testing {

// Paths with their contents ("/" for a folder).
using Listing = std::map<std::string, std::string>;

// Public: the tables of cases reach the fixture through a reference.
class OneGroupAccount : public ::testing::Test {
 public:
  void SetUp() override {
    ASSERT_FALSE(helper_binary().empty()) << "TARVIK_HELPER_BIN is not set";
    make_private_folders(dir_);
    service_.add_token(make_service_token("tok", "signing-key", "ann@example.com"));
    service_.add_space({"s1", "Space", "S"});
    service_.add_group(make_group("g1", "Team", "r1", "s1"));
  }

  // Stores the user's token through `tarvik-helper token set`, which reads
  // the token file from its standard input, as a user would.
  void store_token() {
    write_file(dir_.at("token.json"), token_file("signing-key", "ann@example.com"));
    auto env = helper_env(dir_, server_);
    env["TK_STDIN"] = dir_.at("token.json");
    Running set(keyring_session_argv({"token", "set"}), env);
    ASSERT_EQ(set.wait_exit(std::chrono::seconds(90)), 0) << set.output();
  }

  // Another device of the same user.
  client::ApiClient peer() { return peer_client(server_, "ann@example.com"); }

  // The service's side of `space`: every node at its path.
  Listing service_listing(const std::string& space = "s1") const {
    Listing out;
    for (const auto& node : service_.nodes()) {
      const auto rpath = service_.rpath(node.id);
      if (node.space_id == space && rpath) out[*rpath] = node.type == kFile ? node.content : "/";
    }
    return out;
  }
  // This computer's side of the space "Space": every item at its path below
  // the space folder.
  Listing local_listing() const {
    namespace fs = std::filesystem;
    Listing out;
    const fs::path root = dir_.at("home/tarvik/Space");
    for (const auto& item : fs::recursive_directory_iterator(root)) {
      out[fs::relative(item.path(), root).string()] = item.is_directory() ? "/" : read_file(item.path());
    }
    return out;
  }
  // What went to the Trash, below its files folder.
  Listing trashed() const {
    namespace fs = std::filesystem;
    Listing out;
    const fs::path files = dir_.at("data/Trash/files");
    if (!fs::exists(files)) return out;
    for (const auto& item : fs::recursive_directory_iterator(files)) {
      out[fs::relative(item.path(), files).string()] = item.is_directory() ? "/" : read_file(item.path());
    }
    return out;
  }
  // Requests that downloaded or changed something on the service.
  std::size_t changing_requests() const {
    std::size_t n = 0;
    for (auto endpoint : {ServiceEndpoint::Download, ServiceEndpoint::InitiateUpload, ServiceEndpoint::NewVersion,
                          ServiceEndpoint::CreateNode, ServiceEndpoint::RenameNode, ServiceEndpoint::DeleteNode}) {
      n += service_.requests(endpoint).size();
    }
    return n;
  }

  TempDir dir_;
  TestService service_;
  std::string server_ = service_.base_url();
};

}  // namespace tarvik::testing
