// One lock per space, shared by everything in the process that changes a
// space's files and stored node state: the sync pass holds it while it works
// on the space, conflict resolution while it rewrites a conflicted item. So
// the two never interleave their reads and writes of the same items.
//
// Locks live for the life of the process (there are few spaces); the
// returned reference stays valid. Thread-safety: any thread may call
// space_lock(); the lock itself is an ordinary std::mutex. Never hold two
// space locks at once.
#pragma once

#include <mutex>
#include <string_view>

namespace tarvik {

std::mutex& space_lock(std::string_view space_id);

}  // namespace tarvik
