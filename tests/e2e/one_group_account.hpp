// The account most end-to-end tests start from: the user "ann@example.com"
// with private folders (home, data, runtime), the test service knowing the
// user's token "tok", and one space "Space" (s1) with one group "Team" (g1,
// root node r1), which each test seeds further. A fixture derives from it
// and keeps its own way of running the helper.
#pragma once

#include <chrono>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "e2e/helper_process.hpp"
#include "support/helper_session.hpp"
#include "support/temp_dir.hpp"
#include "support/test_service.hpp"

namespace tarvik::testing {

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

  TempDir dir_;
  TestService service_;
  std::string server_ = service_.base_url();
};

}  // namespace tarvik::testing
