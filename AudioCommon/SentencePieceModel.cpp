/*
 * Pulls the vocabulary out of Protocol Buffers bytes with a hand-written reader. The file
 * constructor and fromData() both end in parse(), which walks the top-level fields and hands each
 * length-delimited field 1 to readPiece(), which walks that entry's own fields in the same way.
 * The readers share one cursor, `at`, passed by reference and moved past whatever they consume.
 * Lengths that do not fit throw, while a wire type that skip() refuses ends the walk quietly and
 * keeps what was read before it.
 */
#include "AudioCommon/SentencePieceModel.h"

#include <cstring>
#include <limits>

#include "Platform/Files/InputFile.h"

namespace audio {
namespace {

// Reads a base-128 varint; bits past position 63 are dropped. At the end of the data the value read
// so far is returned.
uint64_t readVarint(const std::string& d, size_t& at) {
  uint64_t value = 0;
  int shift = 0;
  while (at < d.size()) {
    const auto byte = static_cast<unsigned char>(d[at++]);
    // Seven bits come from each byte, lowest group first: AC 02 gives 0x2C + (2 << 7) = 300.
    if (shift < 64) value |= static_cast<uint64_t>(byte & 0x7f) << shift;
    if (!(byte & 0x80)) break;
    shift += 7;
  }
  return value;
}

// A length that must fit inside [at, end).
size_t readLength(const std::string& d, size_t& at, size_t end) {
  const uint64_t n = readVarint(d, at);
  // readVarint stops at the end of the whole data, not at `end`, so the cursor may already be past
  // `end`. The min makes the room 0 then, where a plain subtraction would wrap to a huge number.
  if (n > end - std::min(at, end)) throw SentencePieceModelError::malformed("a length runs past the end of the data");
  return static_cast<size_t>(n);
}

// Skips one value of the wire type; false for the types that cannot be skipped (groups, undefined).
bool skip(const std::string& d, size_t& at, size_t end, uint64_t wire) {
  switch (wire) {
    case 0:
      readVarint(d, at);
      return true;
    case 1:
    case 5: {
      const size_t n = wire == 1 ? 8 : 4;
      if (end - std::min(at, end) < n) throw SentencePieceModelError::malformed("a fixed-size value runs past the end");
      at += n;
      return true;
    }
    case 2:
      at += readLength(d, at, end);
      return true;
    default:
      return false;
  }
}

bool validUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the sequence length: 0xC3 >> 5 is 6, so 2 bytes. A stray
    // continuation byte gives 0 and is refused.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    // The shifted mask keeps the lead byte's payload: 0x1f for 2 bytes, 0x0f for 3, 0x07 for 4. C3
    // A9 becomes (3 << 6) | 0x29 = 0xE9.
    uint32_t cp = n == 1 ? c : c & (0x7f >> n);
    for (size_t k = 1; k < n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 2) return false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Refuses overlong forms (C0 80 would decode to 0), values above 0x10ffff and surrogates.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
        (cp >= 0xd800 && cp <= 0xdfff))
      return false;
    i += n;
  }
  return true;
}

// Fields may come in any order and a repeated one replaces the earlier value; a missing one keeps
// the default of Piece.
SentencePieceModel::Piece readPiece(const std::string& d, size_t at, size_t end) {
  SentencePieceModel::Piece p;
  while (at < end) {
    const uint64_t key = readVarint(d, at);
    const uint64_t field = key >> 3, wire = key & 7;
    if (field == 1 && wire == 2) {
      const size_t n = readLength(d, at, end);
      std::string text = d.substr(at, n);
      at += n;
      // Text that is not valid UTF-8 leaves the text as it was, but the piece is still returned,
      // so the indexes of later pieces do not shift.
      if (validUtf8(text)) p.text = std::move(text);
    } else if (field == 2 && wire == 5) {
      if (end - std::min(at, end) < 4) throw SentencePieceModelError::malformed("a score runs past the end");
      uint32_t bits = 0;
      // Built low byte first whatever the host's byte order: 00 00 80 3F gives 0x3F800000, which
      // is 1.0f.
      for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(static_cast<unsigned char>(d[at + i])) << (8 * i);
      std::memcpy(&p.score, &bits, 4);
      at += 4;
    } else if (field == 3 && wire == 0) {
      // The cast brings back negative values, which are stored as 64-bit two's complement.
      const auto v = static_cast<int64_t>(readVarint(d, at));
      if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max())
        throw SentencePieceModelError::malformed("a piece kind outside the 32-bit range");
      p.type = static_cast<int32_t>(v);
    } else if (!skip(d, at, end, wire)) {
      break;
    }
  }
  return p;
}

}  // namespace

std::optional<SentencePieceModel::PieceType> SentencePieceModel::Piece::pieceType() const {
  if (type < 1 || type > 6) return std::nullopt;
  return static_cast<PieceType>(type);
}

SentencePieceModel::SentencePieceModel(const std::filesystem::path& file) {
  const auto bytes = platform::files::InputFile::tryReadText(file.string());
  if (!bytes) throw std::runtime_error("cannot read " + file.string());
  parse(*bytes);
}

SentencePieceModel SentencePieceModel::fromData(const std::string& bytes) {
  SentencePieceModel m;
  m.parse(bytes);
  return m;
}

void SentencePieceModel::parse(const std::string& d) {
  size_t at = 0;
  while (at < d.size()) {
    const uint64_t key = readVarint(d, at);
    const uint64_t field = key >> 3, wire = key & 7;
    if (field == 1 && wire == 2) {
      const size_t n = readLength(d, at, d.size());
      // Pieces are added in file order, and operator[] counts by that order. readLength has
      // already checked that at + n stays inside the data.
      pieces_.push_back(readPiece(d, at, at + n));
      at += n;
    } else if (!skip(d, at, d.size(), wire)) {
      break;
    }
  }
  if (pieces_.empty()) throw SentencePieceModelError::emptyModel();
}

std::optional<SentencePieceModel::Piece> SentencePieceModel::operator[](int64_t index) const {
  if (index < 0 || index >= count()) return std::nullopt;
  return pieces_[static_cast<size_t>(index)];
}

}  // namespace audio
