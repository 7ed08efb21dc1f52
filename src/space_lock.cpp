/*
 * Finds or creates the mutex of a space in a process-wide map keyed by id.
 */
#include "space_lock.hpp"

#include <map>
#include <memory>
#include <string>

namespace tarvik {

std::mutex& space_lock(std::string_view space_id) {
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>, std::less<>> locks;  // guarded by registry_mu
  std::lock_guard l(registry_mu);
  auto it = locks.find(space_id);
  if (it == locks.end()) {
    it = locks.emplace(std::string(space_id), std::make_unique<std::mutex>()).first;
  }
  // Returned unlocked, so a caller waiting for one space does not hold registry_mu meanwhile.
  return *it->second;
}

}  // namespace tarvik
