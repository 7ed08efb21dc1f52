// What an earlier helper that was killed may have left behind, removed at
// start under the instance lock (no other helper of this user runs then).
//
// Staging folders "tarvik-app-queue-XXXXXX" of earlier processes in the
// application data folder hold partial downloads only: a queue writes
// nothing else there and removes its own folder when it ends. They are
// removed permanently (they are ours, never the user's).
//
// Threads: the main thread at start, before the loop or the pass runs.
#pragma once

#include <string_view>

namespace tarvik::sync_service {

// Removes every folder in `data_folder` whose name begins with
// "tarvik-app-queue-" (links and files of that name are left alone).
// Failures are logged and passed over: a leftover never stops a start.
void remove_left_staging(std::string_view data_folder);

}  // namespace tarvik::sync_service
