#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <vector>

namespace fluxtext {

// Why a text-encoder checkpoint could not be fetched. what() is the description.
class TextEncoderModelDownloaderError : public std::exception {
 public:
  enum class Kind {
    downloadFailed,
    weightsRelocated,
    weightsUnreachable,
    destinationUnreadable,
    destinationVolumeUnavailable,
    modelNotFound,
    qwen3ModelNotFound,
    qwen3VLModelNotFound,
    qwen35ModelNotFound,
    invalidToken,
  };

  static TextEncoderModelDownloaderError downloadFailed(const std::string& text);
  static TextEncoderModelDownloaderError weightsRelocated(const std::filesystem::path& folder,
                                                          std::vector<std::string> names);
  static TextEncoderModelDownloaderError weightsUnreachable(const std::filesystem::path& folder,
                                                            std::vector<std::string> names);
  static TextEncoderModelDownloaderError destinationUnreadable(const std::filesystem::path& folder);
  static TextEncoderModelDownloaderError destinationVolumeUnavailable(const std::filesystem::path& folder);
  static TextEncoderModelDownloaderError simple(Kind kind);  // the payload-free cases

  Kind kind() const { return kind_; }
  const std::filesystem::path& folder() const { return folder_; }
  const std::vector<std::string>& names() const { return names_; }
  const char* what() const noexcept override { return description_.c_str(); }
  const std::string& description() const { return description_; }

 private:
  TextEncoderModelDownloaderError(Kind kind, std::filesystem::path folder, std::vector<std::string> names,
                                  std::string description)
      : kind_(kind), folder_(std::move(folder)), names_(std::move(names)), description_(std::move(description)) {}

  Kind kind_;
  std::filesystem::path folder_;
  std::vector<std::string> names_;
  std::string description_;
};

}  // namespace fluxtext
