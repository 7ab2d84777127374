#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

namespace flux2 {

// The error of the FLUX.2 model store and its hub download. what() is the message.
class Flux2DownloadError : public std::exception {
 public:
  enum class Kind {
    modelNotFound,
    downloadFailed,
    verificationFailed,
    insufficientSpace,
    invalidPathOverride,
    deletionRefusedForOverride,
    deletionRefusedForRelocatedWeights,
    destinationVolumeUnavailable,
    weightsUnreachable,
    weightsRelocated,
    destinationUnreadable,
    destinationNotWritable,
  };

  static Flux2DownloadError modelNotFound(std::string text);
  // `httpStatus` is 0 when the failure carries none.
  static Flux2DownloadError downloadFailed(std::string text, int httpStatus = 0);
  static Flux2DownloadError verificationFailed(std::vector<std::string> missing);
  static Flux2DownloadError insufficientSpace(int64_t needed, int64_t available);
  static Flux2DownloadError invalidPathOverride(std::string location);
  static Flux2DownloadError deletionRefusedForOverride(std::string name);
  static Flux2DownloadError deletionRefusedForRelocatedWeights(std::string name, std::string path);
  static Flux2DownloadError destinationVolumeUnavailable(std::string name, std::string path);
  static Flux2DownloadError weightsUnreachable(std::string name, std::string path, std::vector<std::string> files);
  static Flux2DownloadError weightsRelocated(std::string name, std::string path, std::vector<std::string> missing);
  static Flux2DownloadError destinationUnreadable(std::string name, std::string path);
  static Flux2DownloadError destinationNotWritable(std::string name, std::string path);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }  // the text, location or display name
  const std::string& path() const { return path_; }
  const std::vector<std::string>& names() const { return names_; }
  int httpStatus() const { return httpStatus_; }

  const char* what() const noexcept override { return message_.c_str(); }
  const std::string& message() const { return message_; }

 private:
  Flux2DownloadError(Kind kind, std::string text, std::string path, std::vector<std::string> names, std::string message)
      : kind_(kind),
        text_(std::move(text)),
        path_(std::move(path)),
        names_(std::move(names)),
        message_(std::move(message)) {}

  Kind kind_;
  std::string text_;
  std::string path_;
  std::vector<std::string> names_;
  int httpStatus_ = 0;
  std::string message_;
};

// At most the first three names, joined with ", ".
std::string firstThreeNames(const std::vector<std::string>& names);

}  // namespace flux2
