#include "edgehub/road/waits.h"

#include <mutex>
#include <set>

namespace waits {

namespace {

// Waiting files are the queues' and the export directory's; should the
// keys of files that went away unseen (deleted by hand) pile up, they are
// forgotten together, and a file that still waits is told once more.
constexpr size_t kMaxWaiting = 10000;

std::mutex lock;
std::set<std::string> waiting;

}  // namespace

bool begins(const std::string &key) {
  std::lock_guard<std::mutex> hold(lock);
  if (waiting.size() >= kMaxWaiting) waiting.clear();
  return waiting.insert(key).second;
}

void ends(const std::string &key) {
  std::lock_guard<std::mutex> hold(lock);
  waiting.erase(key);
}

}  // namespace waits
