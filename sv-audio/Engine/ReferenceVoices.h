#pragma once

#include <filesystem>
#include <map>
#include <string>

#include "sv-audio/Engine/Speaking.h"

namespace svaudio {

// The reference voices of a synthesis model folder ("<name>.wav" and "<name>.txt"), loaded once
// per requested name and kept for the owner's lifetime.
class ReferenceVoices {
 public:
  explicit ReferenceVoices(std::filesystem::path voicesDir) : voicesDir_(std::move(voicesDir)) {}

  // Names other than (woman|man|girl|boy)-<digit> use "woman-1"; the result is cached under the
  // name as requested. Throws the loader's or the file system's error, caching nothing.
  ReferenceVoice ref(const std::string& name);

  const std::filesystem::path& voicesDir() const { return voicesDir_; }
  size_t cachedCount() const { return refs_.size(); }

 private:
  std::filesystem::path voicesDir_;
  std::map<std::string, ReferenceVoice> refs_;
};

}  // namespace svaudio
