/*
 * Finds the user's base folders from environment variables, falling back to fixed places below the
 * home folder.
 */
#include "Platform/Hub/UserFolders.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace platform {

namespace {

std::filesystem::path absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  // An empty value is rejected here too, since its first character is the terminator.
  if (!value || value[0] != '/') return {};
  return value;
}

}  // namespace

std::filesystem::path homeDirectory() {
  if (auto home = absoluteEnv("HOME"); !home.empty()) return home;
  // A user without a password entry ends up with the root folder.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

std::filesystem::path userCachesDirectory() {
  if (auto dir = absoluteEnv("XDG_CACHE_HOME"); !dir.empty()) return dir;
  return homeDirectory() / ".cache";
}

std::filesystem::path userDataDirectory() {
  if (auto dir = absoluteEnv("XDG_DATA_HOME"); !dir.empty()) return dir;
  return homeDirectory() / ".local" / "share";
}

}  // namespace platform
