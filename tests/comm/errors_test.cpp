/*
 * Checks how database and status-channel results turn into gRPC statuses: a success passes through
 * or gives no status, and a failure becomes INTERNAL with a fixed text in front.
 */
#include "comm/errors.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tarvik::comm {
namespace {

TEST(FromSqlite, PassesSuccessAndShowsTheErrorsDebugForm) {
  std::expected<int, util::SqlError> ok = 3;
  EXPECT_EQ(from_sqlite(ok).value_or(0), 3);

  util::SqlError busy{util::SqlError::Kind::Sqlite, 5, "database is locked"};
  auto failed = from_sqlite(std::expected<void, util::SqlError>(std::unexpected(busy)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code, StatusCode::INTERNAL);
  EXPECT_EQ(failed.error().message, "sqlite error: " + busy.debug());
}

TEST(FromStatusUpdater, NoneForASendAndTheSendErrorForAFailure) {
  EXPECT_EQ(from_status_updater({}), std::nullopt);
  // The message inside the failed send must not show up in the status, whose text stays `SendError
  // { .. }` whatever was being sent.
  status::StatusSendError failure{{}, status::ServiceStatusChanges::Message{"not shown"}};
  auto s = from_status_updater(std::unexpected(failure));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->code, StatusCode::INTERNAL);
  EXPECT_EQ(s->message, "failed to update service status: SendError { .. }");
}

}  // namespace
}  // namespace tarvik::comm
