// What a sync pass tells its caller: how a run of it ended (PassOutcome,
// returned by the entry, engine/sync_entry.hpp) and what it noted of the
// stored token (TokenRead, filled in by the pass, engine/sync.hpp). Both
// headers include this one, so the pass does not depend on its entry.
//
// Plain values; one thread at a time per object.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "state.hpp"
#include "util/general_error.hpp"

namespace tarvik::sync {

// How a run ended. Callers that only report (the sync loop) ignore it; the
// `sync` subcommand turns it into its exit status and prints the error.
struct PassOutcome {
  bool succeeded = true;
  std::string error;  // the failure's display text; empty on success
  // The failure with its chain of causes and known cause; none on success.
  std::optional<util::GeneralError> failure_detail;
  // The pass succeeded at once because no token is stored: the user is
  // logged out and nothing was synced.
  bool no_token = false;
  // The pass succeeded at once because the stored token still awaits its
  // second factor: nothing was synced.
  bool second_factor_pending = false;
  // The sync errors listed when the run ended (items the pass could not
  // sync, and the record of a failed pass), in the order recorded: a pass
  // that "succeeded" with any of them did not do everything.
  std::vector<state::SyncingError> recorded = {};

  static PassOutcome success() { return {}; }
  static PassOutcome logged_out() { return {true, {}, std::nullopt, true}; }
  static PassOutcome second_factor_needed() { return {true, {}, std::nullopt, false, true}; }
  static PassOutcome failure(util::GeneralError detail) {
    auto text = detail.display();
    return {false, std::move(text), std::move(detail), false};
  }
};

// What a pass noted of the stored token as soon as it read it.
struct TokenRead {
  std::optional<std::string> id;  // the stored token's id; none when none is stored (or not read yet)
  bool second_factor_pending = false;  // the pass stopped because the token awaits its second factor
};

}  // namespace tarvik::sync
