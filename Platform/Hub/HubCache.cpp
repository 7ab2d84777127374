#include "Platform/Hub/HubCache.h"

#include <cstdlib>
#include <optional>

#include "Platform/Hub/UserFolders.h"

namespace fs = std::filesystem;

namespace platform::hub {

namespace {

std::optional<fs::path> folderFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return std::nullopt;
  const std::string text = value;
  if (text == "~") return homeDirectory();
  if (text.rfind("~/", 0) == 0) return homeDirectory() / text.substr(2);
  return fs::path(text);
}

}  // namespace

fs::path hubCacheDirectory() {
  if (auto cache = folderFromEnvironment("HF_HUB_CACHE")) return *cache;
  if (auto home = folderFromEnvironment("HF_HOME")) return *home / "hub";
  return homeDirectory() / ".cache" / "huggingface" / "hub";
}

std::string hubCacheFolderName(const std::string& repoId) {
  std::string out = "models--";
  for (char c : repoId) {
    if (c == '/')
      out += "--";
    else
      out += c;
  }
  return out;
}

}  // namespace platform::hub
