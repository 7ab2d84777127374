/*
 * Finds, loads and keeps the reference voices of one folder, each a recording with its transcript.
 * ref() answers from its cache first; otherwise it maps the requested name to a voice, checks that
 * both files are there, decodes the recording, reads and trims the transcript, and stores the
 * pair. The folder is listed by available(), which ref() also uses to word the error for a missing
 * file.
 */
#include "sv-audio/Engine/ReferenceVoices.h"

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <new>
#include <regex>
#include <stdexcept>
#include <system_error>

#include <unicode/uchar.h>

#include "AudioCommon/AudioFileLoader.h"
#include "Platform/Files/FileError.h"
#include "Platform/Files/InputFile.h"
#include "Platform/Text/UnicodeScalars.h"

namespace svaudio {
namespace {

// Takes the sequence length from the lead byte, then checks that the string holds that many bytes
// and that the rest are continuation bytes. C0, C1 and anything above F4 have length 0 and are
// refused; an empty string is valid.
bool isValidUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80                   ? 1
                 : (c >= 0xC2 && c <= 0xDF) ? 2
                 : (c >= 0xE0 && c <= 0xEF) ? 3
                 : (c >= 0xF0 && c <= 0xF4) ? 4
                                            : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    // The second byte has a narrower range after four lead bytes, which rules out overlong forms,
    // surrogates and values above U+10FFFF. ED A0 80 (U+D800) passes the continuation test and is
    // refused here. For a one-byte character d doesn't matter.
    const unsigned char d = static_cast<unsigned char>(s[i + 1 < s.size() ? i + 1 : i]);
    if ((c == 0xE0 && d < 0xA0) || (c == 0xED && d > 0x9F) || (c == 0xF0 && d < 0x90) || (c == 0xF4 && d > 0x8F))
      return false;
    i += len;
  }
  return true;
}

// Spaces, tabs and line breaks: the Unicode separators, U+0009 to U+000D and U+0085.
bool isSeparatorOrNewline(char32_t c) {
  if ((c >= 0x09 && c <= 0x0D) || c == 0x85) return true;
  const int8_t type = u_charType(static_cast<UChar32>(c));
  return type == U_SPACE_SEPARATOR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR;
}

std::string readText(const std::filesystem::path& path) {
  std::string text;
  try {
    text = platform::files::InputFile::readText(path);
  } catch (const platform::files::FileError& e) {
    // A pipe or a device is refused like a missing file.
    throw std::system_error(e.error() != 0 ? e.error() : EINVAL, std::generic_category(), e.what());
  }
  // Checked before ref() splits the text into Unicode scalars.
  if (!isValidUtf8(text)) throw std::runtime_error("not UTF-8 text: " + path.string());
  return text;
}

bool isVoiceName(const std::string& name) {
  static const std::regex valid("^(woman|man|girl|boy)-[0-9]$");
  return std::regex_match(name, valid);
}

}  // namespace

// The whole name must match, so "woman-10" falls back to "woman-1", as does an empty name.
std::string ReferenceVoices::voiceFor(const std::string& name) { return isVoiceName(name) ? name : "woman-1"; }

// A recording without its transcript is left out. An unreadable folder gives an empty list rather
// than an error, and the names are sorted because directory order is unspecified.
std::vector<std::string> ReferenceVoices::available() const {
  std::vector<std::string> names;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(voicesDir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::filesystem::path& file = it->path();
    if (file.extension() != ".wav" || !isVoiceName(file.stem().string())) continue;
    std::error_code typeError;
    if (std::filesystem::exists(voicesDir_ / (file.stem().string() + ".txt"), typeError))
      names.push_back(file.stem().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

ReferenceVoice ReferenceVoices::ref(const std::string& name) {
  // The cache key is the name as requested, not the voice it maps to. A failed load throws before
  // anything is stored, so the next call tries again.
  if (auto found = refs_.find(name); found != refs_.end()) return found->second;
  const std::string voice = voiceFor(name);
  // A voice that cannot be read is named with what the folder has and what makes a voice.
  const auto failure = [&](const std::string& reason) {
    const std::vector<std::string> names = available();
    std::string has;
    for (const auto& n : names) has += (has.empty() ? "" : ", ") + n;
    return std::runtime_error(reason + "; the voices of " + voicesDir_.string() + ": " + (has.empty() ? "none" : has) +
                              " (a voice is NAME.wav with NAME.txt, its transcript)");
  };
  const std::filesystem::path recording = voicesDir_ / (voice + ".wav");
  const std::filesystem::path transcript = voicesDir_ / (voice + ".txt");
  for (const auto& file : {recording, transcript}) {
    std::error_code ec;
    // symlink_status doesn't follow links, so a dangling link passes here and fails when it is
    // read.
    if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec)))
      throw failure(file.string() + ": No such file or directory");
  }
  ReferenceVoice loaded;
  try {
    loaded.audio = audio::AudioFileLoader::load(recording.string(), 24000, audio::ResampleQuality::standard,
                                                audio::AudioChannelSelection::mixAll());
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const std::exception& e) {
    // The decoder's reasons name no file; the log line of the failed request must.
    throw std::runtime_error(recording.string() + ": " + e.what());
  }
  // A transcript file holding " Hello.\n" yields "Hello.", while spaces between words stay.
  loaded.text = platform::text::toUtf8(
      platform::text::trimmed(platform::text::scalars(readText(transcript)), isSeparatorOrNewline));
  refs_.emplace(name, loaded);
  return loaded;
}

}  // namespace svaudio
