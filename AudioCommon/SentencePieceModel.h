#pragma once
// The vocabulary of a SentencePiece tokenizer model file, read with a small reader of the Protocol
// Buffers wire format: the pieces with their text, score and kind; every other field is skipped.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "AudioCommon/AudioModelError.h"

namespace audio {

// The model file's cases: each makes an AudioModelError of its case.
struct SentencePieceModelError {
  static AudioModelError invalidFile(const std::filesystem::path& file) {
    return {AudioModelError::Case::invalidSentencePieceFile, "Could not read SentencePiece model at " + file.string()};
  }
  static AudioModelError emptyModel() {
    return {AudioModelError::Case::emptySentencePieceModel, "SentencePiece model contained no pieces"};
  }
  // A length, score or kind that runs past the data or out of range.
  static AudioModelError malformed(const std::string& what) {
    return {AudioModelError::Case::malformedSentencePieceModel, "Malformed SentencePiece model: " + what};
  }
};

class SentencePieceModel {
 public:
  enum class PieceType : int32_t { normal = 1, unknown = 2, control = 3, userDefined = 4, unused = 5, byte = 6 };

  struct Piece {
    std::string text;
    float score = 0;
    int32_t type = 1;  // the raw kind as stored
    std::optional<PieceType> pieceType() const;
    bool isControlOrUnknown() const { return type == 2 || type == 3 || type == 5 || type == 6; }
    bool operator==(const Piece&) const = default;
  };

  // Throws std::runtime_error (the file cannot be read) or one of SentencePieceModelError's cases.
  explicit SentencePieceModel(const std::filesystem::path& file);
  static SentencePieceModel fromData(const std::string& bytes);

  const std::vector<Piece>& pieces() const { return pieces_; }
  int64_t count() const { return static_cast<int64_t>(pieces_.size()); }
  std::optional<Piece> operator[](int64_t index) const;

 private:
  SentencePieceModel() = default;
  void parse(const std::string& bytes);
  std::vector<Piece> pieces_;
};

}  // namespace audio
