/*
 * Reads the captions of an image training folder, either from a .txt file beside each image or
 * from the lines of a metadata.jsonl, and pairs them with file names. captionedImages picks the
 * source, runs parseTextDataset or parseJSONLDataset, then scans the folder again for images left
 * without a caption. Both routes check the text as UTF-8 and end in cleanCaption, which puts in
 * the trigger word. A metadata line that fails to parse is logged and skipped, whereas a file that
 * is unreadable or not UTF-8 stops the parse. validateDataset inspects a folder but collects
 * problems in its result instead of throwing.
 */
#include "Flux2Core/Training/Data/CaptionParser.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <set>

#include "Flux2Core/Utils/Flux2Debug.h"
#include "Platform/Files/InputFile.h"
#include "Platform/Text/UnicodeScalars.h"

namespace flux2 {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

std::string lowercasedASCII(std::string text) {
  // tolower is undefined for negative values, which a plain char above 0x7F may be, hence the
  // cast.
  for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The extension without its dot, so callers compare against "png" rather than ".png".
std::string extensionOf(const fs::path& path) {
  const std::string ext = path.extension().string();
  return ext.empty() ? "" : ext.substr(1);
}

bool isHidden(const fs::path& path) { return path.filename().string().starts_with("."); }

bool validUtf8(const std::string& text) {
  size_t i = 0;
  while (i < text.size()) {
    const unsigned char c = text[i];
    // The leading bits give the sequence length; 0 marks a byte that cannot start one, such as a
    // stray continuation byte.
    size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return false;
    // The mask keeps the payload bits of the lead byte, and each continuation byte adds six more.
    // E2 82 AC starts with 2, becomes 0x82 and ends as 0x20AC.
    uint32_t scalar = length == 1 ? c : c & (0x7F >> length);
    for (size_t k = 1; k < length; ++k) {
      const unsigned char next = text[i + k];
      if ((next & 0xC0) != 0x80) return false;
      scalar = (scalar << 6) | (next & 0x3F);
    }
    // Smallest scalar that needs each length, indexed by length. It rejects overlong forms: C0 AF
    // decodes to 0x2F, below the 0x80 a two-byte sequence must reach. Surrogates and values above
    // 0x10FFFF are refused as well.
    const uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    if (scalar < smallest[length] || scalar > 0x10FFFF || (scalar >= 0xD800 && scalar <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

// The whole file as UTF-8 text: filesystem_error when it cannot be read, invalidEncoding when
// its bytes are not UTF-8.
std::string readUtf8(const fs::path& file) {
  auto read = platform::files::InputFile::tryReadText(file);
  if (!read) throw fs::filesystem_error("The file couldn't be opened", file, std::make_error_code(std::errc::io_error));
  std::string text = std::move(*read);
  if (!validUtf8(text)) throw CaptionParserError::invalidEncoding();
  return text;
}

// The search resumes after the inserted text, so a replacement that contains the token is not
// replaced again and cannot loop. The token must not be empty, as an empty one is found at every
// position and the loop would not end.
void replaceAll(std::string& text, const std::string& token, const std::string& with) {
  for (size_t at = text.find(token); at != std::string::npos; at = text.find(token, at + with.size()))
    text.replace(at, token.size(), with);
}

// Splits at every line-break scalar (LF, VT, FF, CR, NEL, LS, PS), CR LF giving an empty piece.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> pieces;
  std::u32string current;
  for (char32_t c : platform::text::scalars(text)) {
    if ((c >= 0x0A && c <= 0x0D) || c == 0x85 || c == 0x2028 || c == 0x2029) {
      pieces.push_back(platform::text::toUtf8(current));
      current.clear();
    } else {
      current += c;
    }
  }
  // The last piece is added even when empty, so text ending in a line break yields a trailing
  // empty piece; parseMetadataFile skips those.
  pieces.push_back(platform::text::toUtf8(current));
  return pieces;
}

std::string numberText(const Json& value) {
  // Unsigned is tested first because is_number_integer is also true for unsigned values, and those
  // above the int64_t range would not survive the signed conversion.
  if (value.is_number_unsigned()) return std::to_string(value.get<uint64_t>());
  if (value.is_number_integer()) return std::to_string(value.get<int64_t>());
  char buffer[64];
  // Without a format or precision, to_chars writes the shortest text that reads back as the same
  // double: 0.5 gives "0.5" and 1.0 gives "1".
  const auto end = std::to_chars(buffer, buffer + sizeof buffer, value.get<double>()).ptr;
  return std::string(buffer, end);
}

}  // namespace

Flux2Error CaptionParserError::invalidJSON(const std::string& line) {
  // Cutting at 50 scalars instead of 50 bytes keeps a multi-byte character from being split in the
  // message.
  const auto characters = platform::text::scalars(line);
  return {Flux2Error::Kind::invalidJSON,
          "Invalid JSON line: " + platform::text::toUtf8(characters.substr(0, 50)) + "..."};
}
Flux2Error CaptionParserError::missingField(const std::string& field) {
  return {Flux2Error::Kind::missingField, "Missing required field: " + field};
}
Flux2Error CaptionParserError::unsupportedFormat(const std::string& extension) {
  return {Flux2Error::Kind::unsupportedFormat, "Unsupported caption format: " + extension};
}
Flux2Error CaptionParserError::metadataFileNotFound(const fs::path& path) {
  return {Flux2Error::Kind::metadataFileNotFound, "metadata.jsonl not found at: " + path.string()};
}
Flux2Error CaptionParserError::captionFileNotFound(const fs::path& path) {
  return {Flux2Error::Kind::captionFileNotFound, "Caption file not found: " + path.string()};
}
Flux2Error CaptionParserError::invalidEncoding() {
  return {Flux2Error::Kind::invalidEncoding, "Invalid text encoding (expected UTF-8)"};
}

Flux2Error CaptionParserError::folderNotFound(const fs::path& folder) {
  // The error_code overload keeps exists from throwing while the message is being built; a failed
  // query reads as "does not exist".
  std::error_code error;
  return {Flux2Error::Kind::folderNotFound, "the training folder " + folder.string() +
                                                (fs::exists(folder, error) ? " is not a folder" : " does not exist") +
                                                "; training takes a folder of images, each with its caption"};
}
// The formats in this text repeat the list in isSupportedImage, so a change to one needs the same
// change in the other.
Flux2Error CaptionParserError::noImages(const fs::path& folder) {
  return {Flux2Error::Kind::noImages,
          "the training folder " + folder.string() +
              " holds no image (png, jpg, jpeg, webp, bmp or tiff); training takes images, each "
              "with its caption: NAME.txt beside NAME.png, or a line of metadata.jsonl"};
}
// The count in others leaves out the image named here: 1 gives "nor has the other image", 3 gives
// "nor have the 3 other images", and 0 drops the remark. The advice depends on which caption
// source the folder uses.
Flux2Error CaptionParserError::noCaption(const fs::path& image, bool metadataFile, int64_t others) {
  std::string text = image.string() + " has no caption";
  if (others > 0)
    text += " (nor " +
            std::string(others == 1 ? "has the other image" : "have the " + std::to_string(others) + " other images") +
            ")";
  const std::string name = image.filename().string();
  if (metadataFile)
    text += ": the folder's metadata.jsonl names it on no line; its caption goes there as {\"file_name\": \"" + name +
            "\", \"prompt\": \"...\"}";
  else
    text += ": its caption goes in " + fs::path(image).replace_extension("txt").filename().string() +
            " beside it, or on a line of a metadata.jsonl in the folder";
  return {Flux2Error::Kind::noCaption, text};
}

std::string DatasetValidationResult::summary() const {
  std::string text = "Dataset Validation:\n  Images: " + std::to_string(imageCount);
  if (!errors.empty()) {
    text += "\n  Errors:";
    for (const auto& e : errors) text += "\n    - " + e;
  }
  if (!warnings.empty()) {
    text += "\n  Warnings:";
    for (const auto& w : warnings) text += "\n    - " + w;
  }
  return text + (isValid() ? "\n  Status: Valid" : "\n  Status: Invalid");
}

bool CaptionParser::isSupportedImage(const fs::path& path) {
  static const char* const supported[] = {"png", "jpg", "jpeg", "webp", "bmp", "tiff"};
  const std::string ext = lowercasedASCII(extensionOf(path));
  return std::any_of(std::begin(supported), std::end(supported), [&](const char* s) { return ext == s; });
}

// Keeps any folder part: "a/cat.png" gives "a/cat". A dot before the last slash belongs to a
// folder name, so "v1.2/cat" comes back unchanged.
std::string CaptionParser::stem(const std::string& filename) {
  const size_t slash = filename.rfind('/');
  const size_t dot = filename.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return filename;
  return filename.substr(0, dot);
}

std::string CaptionParser::cleanCaption(const std::string& text) const {
  std::string caption = platform::text::trimmedWhiteSpace(text);
  // Without a trigger word the markers stay in the caption as written. Just these three spellings
  // are replaced.
  if (triggerWord) {
    for (const char* token : {"[trigger]", "[TRIGGER]", "{trigger}"}) replaceAll(caption, token, *triggerWord);
  }
  replaceAll(caption, "  ", " ");
  // Trimmed again because an empty trigger word can expose a space at either end: "[trigger] cat"
  // would otherwise become " cat".
  return platform::text::trimmedWhiteSpace(caption);
}

// The extension is given without a dot and in either case. Both "json" and "jsonl" lead to the
// folder's metadata.jsonl; the error for another value quotes it as the caller wrote it.
std::vector<CaptionParser::Sample> CaptionParser::parseDataset(const fs::path& folder,
                                                               const std::string& extension) const {
  const std::string lowered = lowercasedASCII(extension);
  if (lowered == "txt") return parseTextDataset(folder);
  if (lowered == "jsonl" || lowered == "json") return parseJSONLDataset(folder);
  throw CaptionParserError::unsupportedFormat(extension);
}

std::vector<CaptionParser::Sample> CaptionParser::parseTextDataset(const fs::path& folder) const {
  std::vector<Sample> samples;
  // Directory order is unspecified, so the order of the samples is too.
  for (const auto& entry : fs::directory_iterator(folder)) {
    const fs::path image = entry.path();
    if (isHidden(image) || !isSupportedImage(image)) continue;
    // Works on a copy, since replace_extension changes the path in place. Images that differ only
    // in extension, such as cat.png and cat.jpg, share cat.txt.
    const fs::path captionFile = fs::path(image).replace_extension("txt");
    if (!fs::exists(captionFile)) {
      Flux2Debug::info("[CaptionParser] Warning: No caption for " + image.filename().string());
      continue;
    }
    samples.emplace_back(image.filename().string(), parseTextFile(captionFile));
  }
  return samples;
}

std::string CaptionParser::parseTextFile(const fs::path& file) const { return cleanCaption(readUtf8(file)); }

std::vector<ParsedCaption> CaptionParser::parseMetadataFile(const fs::path& file) const {
  // Read outside the try below, so an encoding error anywhere in the file fails the whole call
  // rather than one line.
  const std::string text = readUtf8(file);
  std::vector<ParsedCaption> parsed;
  int64_t position = 0;
  for (const std::string& line : lines(text)) {
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    // Counts only the lines that are not blank, so the number in the warning can be lower than the
    // line number in the file.
    ++position;
    try {
      parsed.push_back(parseJSONLine(line));
    } catch (const std::exception& e) {
      Flux2Debug::info("[CaptionParser] Warning: Failed to parse line " + std::to_string(position) + ": " + e.what());
    }
  }
  return parsed;
}

std::vector<CaptionParser::Sample> CaptionParser::parseJSONLDataset(const fs::path& folder) const {
  const fs::path file = folder / "metadata.jsonl";
  if (!fs::exists(file)) throw CaptionParserError::metadataFileNotFound(file);
  std::vector<Sample> samples;
  // Only the file name and caption go on; the extra fields gathered in metadata are dropped here.
  for (auto& p : parseMetadataFile(file)) samples.emplace_back(std::move(p.filename), std::move(p.caption));
  return samples;
}

std::vector<std::pair<fs::path, std::string>> CaptionParser::captionedImages(const fs::path& folder) const {
  std::error_code error;
  if (!fs::is_directory(folder, error)) throw CaptionParserError::folderNotFound(folder);
  // A metadata.jsonl takes precedence: when it exists, the .txt files beside the images are not
  // read.
  const bool metadataFile = fs::exists(folder / "metadata.jsonl");
  std::vector<std::pair<fs::path, std::string>> captioned;
  std::set<std::string> named;
  for (auto& [name, caption] : metadataFile ? parseJSONLDataset(folder) : parseTextDataset(folder)) {
    named.insert(name);
    captioned.emplace_back(folder / name, std::move(caption));
  }
  bool images = false;
  std::vector<fs::path> uncaptioned;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const fs::path image = entry.path();
    if (isHidden(image) || !isSupportedImage(image)) continue;
    images = true;
    // Compares the bare file name, so a metadata line covers an image only if it spells the name
    // exactly as on disk.
    if (!named.count(image.filename().string())) uncaptioned.push_back(image);
  }
  // Sorted so that the image named in the error, and the order of the warnings, do not depend on
  // directory order.
  std::sort(uncaptioned.begin(), uncaptioned.end());
  // With nothing captioned, named is empty too, so each image found is in uncaptioned and front()
  // is valid once images is true.
  if (captioned.empty()) {
    if (!images) throw CaptionParserError::noImages(folder);
    throw CaptionParserError::noCaption(uncaptioned.front(), metadataFile, int64_t(uncaptioned.size()) - 1);
  }
  // Some captions are enough to go on: with five images of which three are captioned, three pairs
  // are returned and two warnings logged.
  for (const fs::path& image : uncaptioned)
    Flux2Debug::warning(std::string("[CaptionParser] ") + CaptionParserError::noCaption(image, metadataFile).what() +
                        "; it is left out");
  return captioned;
}

ParsedCaption CaptionParser::parseJSONLine(const std::string& line) const {
  // Checked here as well as in readUtf8, since a line may be passed in directly.
  if (!validUtf8(line)) throw CaptionParserError::invalidEncoding();
  const Json json = Json::parse(line);
  if (!json.is_object()) throw CaptionParserError::invalidJSON(line);
  const auto fileName = json.find("file_name");
  if (fileName == json.end() || !fileName->is_string()) throw CaptionParserError::missingField("file_name");
  std::optional<std::string> caption;
  // The first key holding a string wins, in this order; other types are passed over, so {"prompt":
  // null, "caption": "a cat"} gives "a cat". An empty string counts as found.
  for (const char* key : {"prompt", "caption", "text"}) {
    const auto it = json.find(key);
    if (it != json.end() && it->is_string()) {
      caption = it->get<std::string>();
      break;
    }
  }
  if (!caption) throw CaptionParserError::missingField("prompt/caption/text");
  std::map<std::string, std::string> metadata;
  for (const auto& [key, value] : json.items()) {
    // The caption keys are left out of the metadata even when another of them supplied the
    // caption. Nulls, arrays and objects match no branch below and are dropped.
    if (key == "file_name" || key == "prompt" || key == "caption" || key == "text") continue;
    if (value.is_string())
      metadata[key] = value.get<std::string>();
    else if (value.is_boolean())
      metadata[key] = value.get<bool>() ? "1" : "0";
    else if (value.is_number())
      metadata[key] = numberText(value);
  }
  ParsedCaption result{fileName->get<std::string>(), cleanCaption(*caption), std::nullopt};
  // The metadata stays unset, rather than an empty map, when no extra field was kept.
  if (!metadata.empty()) result.metadata = std::move(metadata);
  return result;
}

DatasetValidationResult CaptionParser::validateDataset(const fs::path& folder, const std::string& extension) const {
  DatasetValidationResult result;
  std::error_code error;
  if (!fs::is_directory(folder, error)) {
    result.errors.push_back("Dataset directory not found: " + folder.string());
    return result;
  }
  try {
    int64_t captions = 0;
    // Any extension other than "txt" is checked against metadata.jsonl; unlike parseDataset, this
    // does not reject unknown ones.
    const bool textCaptions = lowercasedASCII(extension) == "txt";
    for (const auto& entry : fs::directory_iterator(folder)) {
      const fs::path image = entry.path();
      if (isHidden(image) || !isSupportedImage(image)) continue;
      ++result.imageCount;
      if (!textCaptions) continue;
      // Only the presence of the caption file is tested, so its encoding and content are not
      // checked here.
      if (fs::exists(fs::path(image).replace_extension("txt")))
        ++captions;
      else
        result.warnings.push_back("Missing caption: " + image.filename().string());
    }
    if (!textCaptions) {
      if (fs::exists(folder / "metadata.jsonl"))
        captions = int64_t(parseMetadataFile(folder / "metadata.jsonl").size());
      else
        result.errors.push_back("metadata.jsonl not found");
    }
    if (result.imageCount < 5)
      result.warnings.push_back("Very small dataset (" + std::to_string(result.imageCount) +
                                " images). Recommend at least 10-15 images.");
    if (result.imageCount != captions)
      result.warnings.push_back(std::to_string(result.imageCount) + " images but " + std::to_string(captions) +
                                " captions");
  } catch (const std::exception& e) {
    // Replaces the partial result: the image count returns to 0 and the warnings gathered so far
    // are discarded.
    return DatasetValidationResult{0, {std::string("Failed to read dataset directory: ") + e.what()}, {}};
  }
  return result;
}

}  // namespace flux2
