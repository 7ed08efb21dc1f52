/*
 * Sets handlers on a FakeApiClient and checks both its answers and its record of calls. A call
 * without a handler yields an OtherError yet is still recorded. One fake serves the whole test, so
 * the counts and the order checked at the end depend on the calls made before them.
 */
#include "support/fake_api_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/matchers.hpp"

namespace tarvik::testing {
namespace {

using ::testing::_;
using ::testing::ElementsAre;
using ::testing::VariantWith;

TEST(FakeApiClient, AnswersThroughHandlersAndRecordsEveryCall) {
  FakeApiClient fake;
  EXPECT_THAT(fake.spaces(), HasError(VariantWith<client::ApiErrors::OtherError>(_)));
  fake.on_delete_node = [](std::string_view id) -> client::ApiResult<void> {
    if (id == "gone") return std::unexpected(client::ApiErrors::DeleteNodeError{404});
    return {};
  };
  EXPECT_THAT(fake.delete_node("n1"), IsOk());
  EXPECT_THAT(fake.delete_node("gone"), HasError(VariantWith<client::ApiErrors::DeleteNodeError>(_)));
  fake.on_login = [](std::string_view, const util::Secret&) -> client::ApiResult<types::Token> {
    return std::unexpected(client::ApiErrors::LoginError{401});
  };
  (void)fake.login("a@b.c", util::Secret::from_text("hunter2"));
  EXPECT_EQ(fake.count("delete_node"), 2u);
  auto login = fake.calls("login");
  ASSERT_EQ(login.size(), 1u);
  // The secret is recorded only in masked form, so a failed match cannot print the password.
  EXPECT_THAT(login[0].args, ElementsAre("a@b.c", "Secret(***)"));
  EXPECT_EQ(fake.calls().front().operation, "spaces");
}

}  // namespace
}  // namespace tarvik::testing
