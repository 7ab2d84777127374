/*
 * Reads and writes zip archives with stored members. The reader finds the end record from the back
 * of the mapped file, follows it to the central directory, and from each entry there to the local
 * header, which fixes where the member's data starts. Its reads go through a cursor that checks
 * bounds before touching a byte and throws ConversionError::badFile. The writer appends local
 * headers and data to one string as members are added, and puts the directory and end record
 * behind them only when it writes the file.
 */
#include "tools/Checkpoints/ZipArchive.h"

#include <array>
#include <cstdint>
#include <fstream>
#include <stdexcept>

#include "tools/Checkpoints/ConversionError.h"

namespace checkpoints {
namespace {

constexpr uint32_t kLocalHeader = 0x04034b50, kCentralHeader = 0x02014b50, kEnd = 0x06054b50;
constexpr uint32_t kEnd64Locator = 0x07064b50, kEnd64 = 0x06064b50;

// Whether n bytes from `at` lie inside a file of `size` bytes. Offsets and sizes come from the file
// and can be anything up to 2^64 - 1: compared without adding, so that none wraps past the end.
bool inside(uint64_t at, uint64_t n, uint64_t size) { return at <= size && n <= size - at; }

// A read position in the mapped file, which it holds by reference and must not outlive.
class Cursor {
 public:
  Cursor(const MappedFile& f, uint64_t at) : f_(f), at_(at) {}
  uint64_t read(int bytes) {
    if (!inside(at_, static_cast<uint64_t>(bytes), f_.size()))
      throw ConversionError::badFile(f_.path(), "zip structure runs past the end");
    uint64_t v = 0;
    // Least significant byte first: the bytes 50 4b 03 04 give 0x04034b50, the local header's
    // signature. At most 8 bytes fit the result.
    for (int i = 0; i < bytes; ++i) v |= static_cast<uint64_t>(f_.data()[at_ + static_cast<uint64_t>(i)]) << (8 * i);
    at_ += static_cast<uint64_t>(bytes);
    return v;
  }
  std::string text(uint64_t n) {
    if (!inside(at_, n, f_.size())) throw ConversionError::badFile(f_.path(), "zip structure runs past the end");
    std::string s(reinterpret_cast<const char*>(f_.data() + at_), static_cast<size_t>(n));
    at_ += n;
    return s;
  }
  // Stops at the largest position instead of wrapping, so that a huge length cannot lead back into
  // the file.
  void skip(uint64_t n) { seek(n > UINT64_MAX - at_ ? UINT64_MAX : at_ + n); }
  // Past the end is allowed here; the next read fails.
  void seek(uint64_t at) { at_ = at; }
  uint64_t at() const { return at_; }

 private:
  const MappedFile& f_;
  uint64_t at_;
};

// Appends the lowest `bytes` bytes of v, least significant first, the order Cursor::read expects.
void put(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

// The CRC-32 that zip uses, one table lookup per byte. The start value and the final inversion
// cancel out for empty input, which gives 0.
uint32_t crc32(const std::string& bytes) {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // One step for each bit of the index byte, in the reflected bit order (lowest bit first).
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes) c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

ZipReader::ZipReader(std::shared_ptr<const MappedFile> file) : file_(std::move(file)) {
  const MappedFile& f = *file_;
  // 22 bytes is an end record without a comment; the subtraction below relies on this check.
  if (f.size() < 22) throw ConversionError::badFile(f.path(), "not a zip archive");
  // The end record lies within the last 64 KiB + 22 bytes (its comment is at most 65535 bytes).
  uint64_t end = 0;
  bool found = false;
  const uint64_t lowest = f.size() > 65557 ? f.size() - 65557 : 0;
  // The decrement comes after the comparison, so the first position tried is size - 22 and the
  // last is `lowest` itself, without wrapping below 0.
  for (uint64_t at = f.size() - 22 + 1; at-- > lowest;)
    if (Cursor(f, at).read(4) == kEnd) {
      end = at;
      found = true;
      break;
    }
  if (!found) throw ConversionError::badFile(f.path(), "not a zip archive (no end record)");
  // Skips the signature, two disk numbers and this disk's entry count to reach the total count.
  Cursor e(f, end + 10);
  uint64_t count = e.read(2);
  e.read(4);  // directory size
  uint64_t directory = e.read(4);
  // A zip64 locator takes the 20 bytes just before the end record. When it is there, the 64-bit
  // count and directory position replace those read above.
  if (end >= 20 && Cursor(f, end - 20).read(4) == kEnd64Locator) {
    Cursor locator(f, end - 20 + 8);
    const uint64_t record = locator.read(8);
    Cursor r(f, record);
    if (r.read(4) != kEnd64) throw ConversionError::badFile(f.path(), "broken zip64 end record");
    r.skip(8 + 2 + 2 + 4 + 4 + 8);
    count = r.read(8);
    r.read(8);
    directory = r.read(8);
  }
  Cursor c(f, directory);
  // The count is not trusted for any allocation: each turn must read another entry, so a count too
  // high ends in an error.
  for (uint64_t i = 0; i < count; ++i) {
    if (c.read(4) != kCentralHeader) throw ConversionError::badFile(f.path(), "broken zip central directory");
    c.skip(2 + 2 + 2);
    const uint64_t method = c.read(2);
    c.skip(2 + 2 + 4);
    uint64_t compressed = c.read(4), size = c.read(4);
    const uint64_t nameLength = c.read(2), extraLength = c.read(2), commentLength = c.read(2);
    c.skip(2 + 2 + 4);
    uint64_t local = c.read(4);
    const std::string name = c.text(nameLength);
    // The name was read, so these positions lie within the file plus 2 × 65535.
    const uint64_t extraEnd = c.at() + extraLength;
    while (c.at() + 4 <= extraEnd) {
      const uint64_t id = c.read(2), length = c.read(2);
      const uint64_t next = c.at() + length;
      if (id == 1) {
        // The zip64 field holds only the values whose 32-bit slot is all ones, in this fixed
        // order. The compressed size is read just to reach the offset behind it.
        if (size == 0xffffffffu) size = c.read(8);
        if (compressed == 0xffffffffu) compressed = c.read(8);
        if (local == 0xffffffffu) local = c.read(8);
        if (c.at() > next) throw ConversionError::badFile(f.path(), "broken zip64 field of " + name);
      }
      // Goes to the field's stated end, whatever part of it was read.
      c.seek(next);
    }
    c.seek(extraEnd + commentLength);
    if (method != 0)
      throw ConversionError::badFile(f.path(), "zip member " + name + " is compressed; only stored members are read");
    Cursor l(f, local);
    if (l.read(4) != kLocalHeader) throw ConversionError::badFile(f.path(), "broken zip local header of " + name);
    l.skip(22);
    // The local header has its own lengths, which can differ from the directory's: ZipWriter pads
    // here and writes an extra length of 0 there.
    const uint64_t localName = l.read(2), localExtra = l.read(2);
    // The local header was read, so `data` is at most the file's size plus 2 × 65535.
    const uint64_t data = local + 30 + localName + localExtra;
    if (!inside(data, size, f.size()))
      throw ConversionError::badFile(f.path(), "zip member " + name + " runs past the end");
    // Of two entries with one name, the later wins.
    members_[name] = {data, size};
  }
}

const ZipReader::Member& ZipReader::member(const std::string& name) const {
  auto found = members_.find(name);
  if (found == members_.end()) throw ConversionError::badFile(file_->path(), "no member " + name);
  return found->second;
}

void ZipWriter::add(const std::string& name, const std::string& bytes) {
  const uint64_t offset = data_.size();
  const uint64_t headerEnd = offset + 30 + name.size() + 4;
  // For a first member named "archive/data/0", headerEnd is 30 + 14 + 4 = 48, so 16 bytes of
  // padding put the data at 64. The outer remainder turns a pad of 64 into 0.
  const uint64_t pad = (64 - headerEnd % 64) % 64;
  const uint32_t crc = crc32(bytes);
  put(data_, kLocalHeader, 4);
  put(data_, 20, 2);
  put(data_, 0, 2);
  put(data_, 0, 2);
  put(data_, 0, 4);  // time and date
  put(data_, crc, 4);
  put(data_, bytes.size(), 4);
  put(data_, bytes.size(), 4);
  put(data_, name.size(), 2);
  // The padding travels as an extra field: 4 bytes of id and length, then the pad itself.
  put(data_, 4 + pad, 2);
  data_ += name;
  put(data_, 0x4246, 2);  // padding field
  put(data_, pad, 2);
  data_.append(static_cast<size_t>(pad), 'Z');
  data_ += bytes;
  entries_.push_back({name, offset, crc, bytes.size()});
}

void ZipWriter::write(const std::string& path) const {
  // Works on a copy, so members can still be added and the archive written again.
  std::string out = data_;
  const uint64_t directory = out.size();
  for (const auto& e : entries_) {
    put(out, kCentralHeader, 4);
    put(out, 20, 2);
    put(out, 20, 2);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, 0, 4);
    put(out, e.crc, 4);
    put(out, e.size, 4);
    put(out, e.size, 4);
    put(out, e.name.size(), 2);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, 0, 4);
    put(out, e.offset, 4);
    out += e.name;
  }
  // Taken before the end record is appended, since it counts the directory alone.
  const uint64_t size = out.size() - directory;
  put(out, kEnd, 4);
  put(out, 0, 2);
  put(out, 0, 2);
  put(out, entries_.size(), 2);
  put(out, entries_.size(), 2);
  put(out, size, 4);
  put(out, directory, 4);
  put(out, 0, 2);
  std::ofstream f(path, std::ios::binary);
  f.write(out.data(), static_cast<std::streamsize>(out.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

}  // namespace checkpoints
