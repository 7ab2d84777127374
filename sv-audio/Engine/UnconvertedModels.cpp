/*
 * Explains a configured model folder that does not fit its entry. Both functions ask
 * audio::recogniseSpeechFolder what the path holds and build a message from the answer; nullopt
 * means they have nothing to say.
 */
#include "sv-audio/Engine/UnconvertedModels.h"

#include "AudioCommon/SpeechFolders.h"

namespace svaudio {

std::optional<std::string> unconvertedModel(const std::filesystem::path& dir) {
  const auto found = audio::recogniseSpeechFolder(dir);
  // An unrecognised path gives none as well, so an empty result does not prove that the folder
  // holds a converted model.
  if (!found || found->converted) return std::nullopt;
  return dir.string() + " " + audio::describe(*found, dir) + ", not a converted model: " +
         audio::converterOf(found->family) + " " + found->download.string() +
         " OUTPUT_FOLDER writes one, to be named as the \"dir\" of a \"" + audio::familyName(found->family) +
         "\" entry";
}

std::optional<std::string> otherFamilysModel(const std::filesystem::path& dir, const std::string& shown,
                                             const std::string& family) {
  const auto found = audio::recogniseSpeechFolder(dir);
  // Unconverted folders are left to unconvertedModel, so one folder never gets both messages.
  if (!found || !found->converted || audio::familyName(found->family) == family) return std::nullopt;
  return shown + " " + audio::describe(*found, dir) + ": a \"" + audio::familyName(found->family) + "\" entry of \"" +
         audio::familyList(found->family) + "\" takes it, not a \"" + family + "\" one";
}

}  // namespace svaudio
