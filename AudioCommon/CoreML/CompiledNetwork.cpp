/*
 * Keeps one process-wide table from kind name to factory, which model loading consults to turn a
 * folder's kind into a network. The table and its mutex are function-local statics, so they are
 * built on first use and registration may run during static initialisation.
 */
#include "AudioCommon/CoreML/CompiledNetwork.h"

#include <mutex>

namespace audio::ml {
namespace {

std::mutex& registryLock() {
  static std::mutex lock;
  return lock;
}
std::map<std::string, NetworkFactory>& registry() {
  static std::map<std::string, NetworkFactory> factories;
  return factories;
}

}  // namespace

void NetworkRegistry::add(const std::string& kind, NetworkFactory factory) {
  std::lock_guard<std::mutex> hold(registryLock());
  registry()[kind] = std::move(factory);
}

NetworkFactory NetworkRegistry::find(const std::string& kind) {
  std::lock_guard<std::mutex> hold(registryLock());
  auto found = registry().find(kind);
  // The factory is copied out, so the caller runs it after the lock is released.
  return found == registry().end() ? NetworkFactory() : found->second;
}

std::vector<std::string> NetworkRegistry::kinds() {
  std::lock_guard<std::mutex> hold(registryLock());
  std::vector<std::string> out;
  for (const auto& [kind, factory] : registry()) out.push_back(kind);
  return out;
}

}  // namespace audio::ml
