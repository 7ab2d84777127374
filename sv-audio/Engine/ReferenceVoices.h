#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "sv-audio/Engine/Speaking.h"

namespace svaudio {

// The reference voices of a synthesis model folder ("<name>.wav" and "<name>.txt"), loaded once
// per requested name and kept for the owner's lifetime.
class ReferenceVoices {
 public:
  explicit ReferenceVoices(std::filesystem::path voicesDir) : voicesDir_(std::move(voicesDir)) {}

  // What a voice name is, as a refusal says it.
  static constexpr const char* kNames = "woman, man, girl or boy, a hyphen and one digit, such as woman-1";

  // The voice spoken for a requested name: the name itself when it is (woman|man|girl|boy)-<digit>,
  // else "woman-1".
  static std::string voiceFor(const std::string& name);

  // The voice of voiceFor(name), cached under the name as requested. Throws the loader's or the
  // file system's error, naming the file and the voices the folder has, caching nothing.
  ReferenceVoice ref(const std::string& name);

  // The names of the folder's complete voices (NAME.wav with NAME.txt, NAME a voice name), sorted.
  std::vector<std::string> available() const;

  const std::filesystem::path& voicesDir() const { return voicesDir_; }
  size_t cachedCount() const { return refs_.size(); }

 private:
  std::filesystem::path voicesDir_;
  std::map<std::string, ReferenceVoice> refs_;
};

}  // namespace svaudio
