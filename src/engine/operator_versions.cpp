// Both sides changed since the last pass, with one size: one version (our own
// new version whose answer was lost) or two (a colleague saved too)?
#include <fcntl.h>

#include <array>
#include <span>

#include <fmt/format.h>

#include "common.hpp"
#include "engine/operator.hpp"
#include "logging.hpp"
#include "util/sys.hpp"

namespace tarvik::operator_ {

namespace {

using errors::OperatorErrors;

// Reads until `buffer` is full or the file ends; the count read.
std::expected<std::size_t, util::IoError> read_full(const util::sys::UniqueFd& fd, std::span<char> buffer) {
  std::size_t done = 0;
  while (done < buffer.size()) {
    const std::size_t got = TK_TRY(util::sys::read(fd, buffer.subspan(done)));
    if (got == 0) break;
    done += got;
  }
  return done;
}

std::expected<bool, util::IoError> same_contents(const std::string& a, const std::string& b) {
  auto first = TK_TRY(util::sys::open(a, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  auto second = TK_TRY(util::sys::open(b, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  constexpr std::size_t kPiece = 64 * 1024;
  std::vector<char> left(kPiece);
  std::vector<char> right(kPiece);
  for (;;) {
    const std::size_t l = TK_TRY(read_full(first, left));
    const std::size_t r = TK_TRY(read_full(second, right));
    if (l != r || !std::equal(left.begin(), left.begin() + static_cast<std::ptrdiff_t>(l), right.begin())) {
      return false;
    }
    if (l < kPiece) return true;
  }
}

}  // namespace

// A service time equal to the local time as it stands is the time this
// computer sent: one version, without a look. Equal only once cut to what a
// service keeps (milliseconds, whole seconds), it may as well be a
// colleague's save in the same second: the bytes decide.
std::expected<bool, OperatorErrors> Operator::one_version(queue::QueueManager& queue, const std::string& key,
                                                          const tree::TreeEntry& service,
                                                          const tree::TreeEntry& local) {
  if (service.size != local.size || !service.id) return false;
  const auto service_time = TK_TRY(util::UtcTime::parse_rfc3339(service.modified));
  const auto local_time = TK_TRY(util::UtcTime::parse_rfc3339(local.modified));
  if (service_time == local_time) return true;
  if (!common::is_sent_time(service_time, local_time)) return false;
  TK_LOG_INFO(kLogTarget, "{}: the times on both sides agree only to the service's precision; comparing the bytes",
              key);
  return same_bytes(queue.staging_dir(), *service.id, key, service.size);
}

// The service's version is fetched into the queue's staging folder, beside
// no user file, and removed once compared.
std::expected<bool, OperatorErrors> Operator::same_bytes(const std::string& staging, const std::string& id,
                                                         const std::string& key, std::uint64_t size) {
  if (!common::is_plain_component(id)) return false;
  const std::string local = TK_TRY(get_full_path(key));
  const std::string fetched = TK_TRY(common::join_checked(staging, fmt::format("compare-{}", id)));
  TK_TRY(client_->download_node(staging, id, fetched, size, std::nullopt, client::ExpectedDestination::absent()));
  auto same = same_contents(fetched, local);
  if (auto removed = util::sys::unlink(fetched); !removed) {
    TK_LOG_WARN(kLogTarget, "could not remove {}: {}", fetched, removed.error().display());
  }
  if (!same) return std::unexpected(OperatorErrors(std::move(same).error()));
  return *same;
}

}  // namespace tarvik::operator_
