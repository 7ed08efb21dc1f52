// The inside of a sync pass, shared by its two source files: sync.cpp (the
// steps before and after the spaces) and sync_space.cpp (the work on one
// space). Not for use elsewhere; see sync.hpp for the pass.
//
// Threads: as the pass (one thread).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/group_folders.hpp"
#include "engine/sync.hpp"

namespace tarvik::sync {

inline constexpr std::string_view kLogTarget = "tarvik_helper::sync";

// What the per-space work of one pass shares.
struct PassRun {
  const PassContext& context;
  state::SyncStateTrait& sync_state;
  status::ServiceStatusUpdater& updater;
  std::shared_ptr<client::ApiClientTrait> client;
  const std::vector<std::string>& synced_ids;  // over all spaces
};

// What the work on one space came to.
struct SpaceOutcome {
  std::uint64_t repaired = 0;  // stored rows repaired by the validation
  // A tree of the space could not be loaded or compared; the failure is
  // recorded already, with the space folder as its path.
  bool failed = false;
};

// The work on one space: stored group roots no longer wanted are dropped,
// the trees loaded and compared, the differences handed to the executor and
// the stored state validated. An error ends only this space: the pass
// records it for the space and goes on with the next.
[[nodiscard]] std::expected<SpaceOutcome, errors::SyncErrors> sync_space(const PassRun& run,
                                                                       const SpaceLayout& space);

}  // namespace tarvik::sync
