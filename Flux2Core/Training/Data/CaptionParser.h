#pragma once

#include <cstdint>
#include <exception>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Flux2Core/Utils/Flux2Error.h"

namespace flux2 {

// The cases of a training folder's captions: each makes a Flux2Error of its kind.
struct CaptionParserError {
  static Flux2Error invalidJSON(const std::string& line);
  static Flux2Error missingField(const std::string& field);
  static Flux2Error unsupportedFormat(const std::string& extension);
  static Flux2Error metadataFileNotFound(const std::filesystem::path& path);
  static Flux2Error captionFileNotFound(const std::filesystem::path& path);
  static Flux2Error invalidEncoding();
  // A training folder that is not there or not a folder, one without images, and an image without
  // caption (with the count of the other images that lack one too), each with what it takes.
  static Flux2Error folderNotFound(const std::filesystem::path& folder);
  static Flux2Error noImages(const std::filesystem::path& folder);
  static Flux2Error noCaption(const std::filesystem::path& image, bool metadataFile, int64_t others = 0);
};

struct ParsedCaption {
  std::string filename;
  std::string caption;
  std::optional<std::map<std::string, std::string>> metadata;
};

// What a dataset folder check found: errors make the dataset unusable, warnings do not.
struct DatasetValidationResult {
  int64_t imageCount = 0;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;

  bool isValid() const { return errors.empty() && imageCount > 0; }
  std::string summary() const;
};

// Reads the captions of a training folder: a text file beside each image, or one
// "metadata.jsonl" with a JSON object per line. Captions are trimmed, the trigger tokens
// "[trigger]", "[TRIGGER]" and "{trigger}" become the trigger word, and double spaces are halved.
struct CaptionParser {
  using Sample = std::pair<std::string, std::string>;  // file name, caption

  std::optional<std::string> triggerWord;

  // "png", "jpg", "jpeg", "webp", "bmp", "tiff", compared lowercased.
  static bool isSupportedImage(const std::filesystem::path& path);
  // The file name without its final extension ("a/b.png" gives "a/b").
  static std::string stem(const std::string& filename);

  std::string cleanCaption(const std::string& text) const;
  // "txt" (any case) reads caption files, "jsonl" or "json" the metadata file; anything else
  // throws unsupportedFormat. Images without captions and unreadable lines are skipped and logged.
  std::vector<Sample> parseDataset(const std::filesystem::path& folder, const std::string& extension) const;
  std::vector<Sample> parseTextDataset(const std::filesystem::path& folder) const;
  std::vector<Sample> parseJSONLDataset(const std::filesystem::path& folder) const;
  // What a training run takes from `folder`: each image's path with its caption, from its
  // "metadata.jsonl" when it has one, else from the caption file beside each image. Throws
  // folderNotFound, noImages, and noCaption when no image has a caption; an image without one
  // among others that have one is left out with a warning naming it and where its caption goes.
  std::vector<std::pair<std::filesystem::path, std::string>> captionedImages(const std::filesystem::path& folder) const;
  std::string parseTextFile(const std::filesystem::path& file) const;
  ParsedCaption parseJSONLine(const std::string& line) const;
  // Never throws: every problem is an entry of the result.
  DatasetValidationResult validateDataset(const std::filesystem::path& folder, const std::string& extension) const;

 private:
  std::vector<ParsedCaption> parseMetadataFile(const std::filesystem::path& file) const;
};

}  // namespace flux2
