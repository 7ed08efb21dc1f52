// The gRPC routing of the control service: the fifteen request paths, the
// lane each operation runs on, and the adaptors that decode a request,
// call the handler operation and encode its answer.
//
// A path is compared whole, without any query part, letter case
// significant. Decoded requests are wiped before they go (wipe_strings): a
// request may carry a password or a second-factor code.
//
// Thread-safety: the routes are constant; an adaptor is used by one thread
// at a time (the I/O thread decodes, then a pool thread calls).
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>

#include "comm/decode.hpp"
#include "comm/request_body.hpp"
#include "comm/service.hpp"

namespace tarvik::comm {

// The encoded items of a streaming answer.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual std::optional<StreamItem<std::string>> next(std::stop_token stop) = 0;
  // As MessageStream::wake_when_ready().
  virtual bool wake_when_ready(std::function<void()> wake) = 0;
};

// What the handler answered: a unary response, a stream, or a status.
using Answer = std::variant<std::string, std::unique_ptr<ByteStream>, Status>;

class Adaptor {
 public:
  virtual ~Adaptor() = default;
  // Decodes one request message of the body; the first is kept.
  virtual std::expected<void, DecodeError> add_message(std::string_view bytes) = 0;
  virtual bool has_request() const = 0;
  virtual Answer call(ServiceComm& handler) = 0;
  // The request bytes the kept request counts on its connection's budget,
  // until the adaptor goes.
  RequestBudget::Charge charge;
};

// Where an operation runs: calls that may wait seconds on the service must
// not take the threads of the quick ones, and SyncNow, which may wait for
// the sync loop as long as a pass runs, has a lane of its own
// (comm/sync_now_lane.hpp).
enum class Lane { Quick, Slow, SyncNow };

struct Route {
  std::string_view path;
  std::unique_ptr<Adaptor> (*make)();
  Lane lane = Lane::Quick;
};

// The route of a request path, or null.
const Route* find_route(std::string_view path);

// Where a request path leads: its procedure's name, or nothing.
// `path` may carry a query part ("?..."), which is not part of the path.
std::optional<std::string_view> procedure_for_path(std::string_view path);

}  // namespace tarvik::comm
