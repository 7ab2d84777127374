// Small files that claim far more than they hold: each is refused before the libraries take the
// memory or the processor time it claims, and a large file costs no more than its picture.
#include "Platform/Image/ImageDecoder.h"
#include "tests/Platform/Image/ImageFixtures.h"
#include "tests/Platform/Image/LibraryFixtures.h"
#include "tests/Platform/System/ProcessProbe.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <zlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

using platform::ImageDecoder;
using platform::RgbImage;

namespace {

class HostileImageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "hostile-image-XXXXXX").string();
    dir_ = ::mkdtemp(pattern.data());
  }
  void TearDown() override {
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }

  // Runs `decode` in a child of its own: its exit code (the child's verdict) or the signal that
  // ended it as 128 + signal, and how many kilobytes more than this process it held at its peak.
  static std::pair<int, long> inChild(const std::function<int()>& decode) {
    rusage ours{};
    getrusage(RUSAGE_SELF, &ours);
    const pid_t child = fork();
    if (child == 0) _exit(decode());
    int status = 0;
    rusage theirs{};
    if (wait4(child, &status, 0, &theirs) != child) return {-1, 0};
    const int verdict = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return {verdict, theirs.ru_maxrss - ours.ru_maxrss};
  }

  std::filesystem::path dir_;
};

void bigEndian(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(uint8_t(v >> (8 * i)));
}

uint32_t crc32(const uint8_t* data, size_t size) {
  uint32_t crc = 0xFFFFFFFFu;
  for (size_t i = 0; i < size; ++i) {
    crc ^= data[i];
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

// Appends a PNG chunk that says it holds `length` bytes.
void pngChunk(std::vector<uint8_t>& file, const char* name, const std::vector<uint8_t>& data, uint32_t length) {
  bigEndian(file, length);
  const size_t start = file.size();
  file.insert(file.end(), name, name + 4);
  file.insert(file.end(), data.begin(), data.end());
  bigEndian(file, crc32(file.data() + start, file.size() - start));
}

// The signature and header of a 1 × 1 8-bit RGB PNG.
std::vector<uint8_t> pngOfOnePixel() {
  std::vector<uint8_t> file = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> header;
  bigEndian(header, 1);
  bigEndian(header, 1);
  header.insert(header.end(), {8, 2, 0, 0, 0});
  pngChunk(file, "IHDR", header, 13);
  return file;
}

// A 1 × 1 PNG whose chunk `type` (after the header) says it holds `claimed` bytes but holds three.
std::vector<uint8_t> pngClaiming(const char* type, uint32_t claimed) {
  std::vector<uint8_t> file = pngOfOnePixel();
  pngChunk(file, type, {'k', 0, 'v'}, claimed);
  pngChunk(file, "IDAT", {0x78, 0x9C, 0x63, 0x60, 0x60, 0x60, 0x00, 0x00, 0x00, 0x04, 0x00, 0x01}, 12);
  pngChunk(file, "IEND", {}, 0);
  return file;
}

// A 1 × 1 PNG whose compressed stream goes on for `tail` zero bytes after its one row.
std::vector<uint8_t> pngWithTail(size_t tail) {
  std::vector<uint8_t> compressed(1 << 20);
  z_stream z{};
  deflateInit(&z, 9);
  std::vector<uint8_t> row = {0, 10, 20, 30};  // no filter, one pixel
  const std::vector<uint8_t> zeros(1 << 20, 0);
  std::vector<uint8_t> stream;
  const auto feed = [&](const std::vector<uint8_t>& in, size_t n, int flush) {
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(n);
    do {
      z.next_out = compressed.data();
      z.avail_out = uInt(compressed.size());
      deflate(&z, flush);
      stream.insert(stream.end(), compressed.data(), z.next_out);
    } while (z.avail_out == 0);
  };
  feed(row, row.size(), Z_NO_FLUSH);
  for (size_t left = tail; left > 0; left -= std::min(left, zeros.size()))
    feed(zeros, std::min(left, zeros.size()), Z_NO_FLUSH);
  feed(zeros, 0, Z_FINISH);
  deflateEnd(&z);
  std::vector<uint8_t> file = pngOfOnePixel();
  pngChunk(file, "IDAT", stream, uint32_t(stream.size()));
  pngChunk(file, "IEND", {}, 0);
  return file;
}

// A 1 x 1 grey TIFF whose directory holds `tags` further values of `bytes` bytes each, every one of
// them the same bytes of the file: tags × bytes claimed by a file of little more than `bytes`.
std::vector<uint8_t> tiffSharingValues(uint16_t tags, uint32_t bytes) {
  std::vector<uint8_t> file = {'I', 'I', 42, 0};
  const auto put = [&](uint64_t v, int size) {
    for (int i = 0; i < size; ++i) file.push_back(uint8_t(v >> (8 * i)));
  };
  const uint32_t pixel = 8, shared = 12, directory = shared + bytes;
  put(directory, 4);
  put(0x80, 4);  // the pixel, and padding
  file.resize(directory, 0);
  struct Entry {
    uint16_t tag, type;
    uint32_t count, value;
  };
  std::vector<Entry> entries = {{256, 4, 1, 1},     {257, 4, 1, 1}, {258, 3, 1, 8}, {259, 3, 1, 1}, {262, 3, 1, 1},
                                {273, 4, 1, pixel}, {277, 3, 1, 1}, {278, 4, 1, 1}, {279, 4, 1, 1}};
  for (uint16_t i = 0; i < tags; ++i) entries.push_back({uint16_t(40000 + i), 7, bytes, shared});  // undefined bytes
  put(entries.size(), 2);
  for (const Entry& e : entries) put(e.tag, 2), put(e.type, 2), put(e.count, 4), put(e.value, 4);
  put(0, 4);  // no further directory
  return file;
}

// Chunks, samples per pixel and directory values beyond what any picture needs are refused from
// what the file says, not after the libraries have taken what it claims: peak memory stays far
// below the claim.
TEST_F(HostileImageTest, RefusesClaimsOfFarMoreMemoryThanThePictureNeeds) {
  struct Case {
    std::string file;
    std::function<bool(const std::string&)> write;
    const char* logged;  // the start of the line that says why
  };
  const auto writeBytes = [](const std::vector<uint8_t>& bytes) {
    return [bytes](const std::string& file) {
      std::ofstream(file, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
      return true;
    };
  };
  std::vector<Case> cases;
  // Chunks that a 1 x 1 picture never needs, each claiming 2 GB in a file of a few dozen bytes.
  for (const char* type : {"tEXt", "zTXt", "iTXt", "sPLT"})
    cases.push_back(
        {std::string(type) + ".png", writeBytes(pngClaiming(type, 0x7FFFFFFF)), "PlatformImage[png] notice: "});
  // A 512 x 512 picture with a thousand further samples per pixel: 260 MB of samples in a
  // quarter-megabyte file.
  cases.push_back(
      {"samples.tiff",
       [](const std::string& file) { return libraryfixtures::writeTiffWithExtraSamples(file, 512, 512, 1000, 9); },
       "PlatformImage[tiff] notice: 1003 samples of 8 bits per pixel are more than the reader takes"});
  // Three hundred values of a megabyte each, all the same megabyte of the file.
  cases.push_back({"values.tiff", writeBytes(tiffSharingValues(300, 1 << 20)),
                   "PlatformImage[tiff] notice: 314572800 bytes of values in the directory are more than the reader "
                   "takes"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string file = path(c.file);
    ASSERT_TRUE(c.write(file));
    std::string logged;
    const auto [verdict, peak] = inChild([&] {
      int refused = 1;
      logged = libraryfixtures::standardErrorOf([&] { refused = ImageDecoder::read(file) ? 1 : 0; });
      return logged.rfind(c.logged, 0) == 0 ? refused : 2;
    });
    EXPECT_EQ(verdict, 0) << "1: decoded, 2: the reason was not logged, above 128: ended by a signal";
    EXPECT_LT(peak, 64 << 10) << "kilobytes more at the peak";
  }
}

// A picture followed by gigabytes (a sparse file, so the disk holds nothing of them) decodes
// within an address space far smaller than the file: only what the picture needs is read.
TEST_F(HostileImageTest, ReadsOnlyWhatThePictureNeedsOfALargeFile) {
  if (!imagefixtures::run("ffmpeg -version")) GTEST_SKIP() << "the ffmpeg command is needed to write the fixtures";
  const std::pair<const char*, const char*> formats[] = {
      {"large.png", "-pix_fmt rgb24"},
      {"large.jpg", "-q:v 3"},
      {"large.webp", "-c:v libwebp -lossless 1"},
      {"large.bmp", "-pix_fmt bgr24"},
      {"large.tiff", "-pix_fmt rgb24 -compression_algo raw"},
  };
  constexpr uintmax_t kFileSize = uintmax_t(3) << 30;
  for (const auto& [name, options] : formats) {
    SCOPED_TRACE(name);
    const std::string file = path(name);
    ASSERT_TRUE(imagefixtures::encode(imagefixtures::gradient(), file, options));
    const auto expected = ImageDecoder::read(file);
    ASSERT_TRUE(expected);
    std::filesystem::resize_file(file, kFileSize);
    const auto [verdict, peak] = inChild([&] {
      if (!testprocess::capAddressSpace(getpid(), 512ull << 20)) return 3;
      const auto image = ImageDecoder::read(file);
      return !image ? 1 : image->pixels != expected->pixels ? 2 : 0;
    });
    EXPECT_EQ(verdict, 0) << "1: refused, 2: other pixels, 3: no cap, above 128: ended by a signal";
  }
}

// Encoders write about ten scans; every further one is another pass over the picture, and a
// file of thousands of tiny ones took minutes. Up to a thousand decode; past that the file is
// refused with the reason in the log.
TEST_F(HostileImageTest, RefusesProgressiveFilesOfMoreThanAThousandScans) {
  // Valid scans for three components: the DC first and its refinements, then every AC
  // coefficient on its own, first pass and ten refinements.
  std::vector<jpeg_scan_info> script;
  const auto scan = [&](std::vector<int> components, int ss, int se, int ah, int al) {
    jpeg_scan_info s{};
    s.comps_in_scan = int(components.size());
    for (size_t i = 0; i < components.size(); ++i) s.component_index[i] = components[i];
    s.Ss = ss, s.Se = se, s.Ah = ah, s.Al = al;
    script.push_back(s);
  };
  scan({0, 1, 2}, 0, 0, 0, 10);
  for (int bit = 10; bit > 0; --bit) scan({0, 1, 2}, 0, 0, bit, bit - 1);
  for (int component = 0; component < 3; ++component)
    for (int k = 1; k < 64; ++k) {
      scan({component}, k, k, 0, 10);
      for (int bit = 10; bit > 0; --bit) scan({component}, k, k, bit, bit - 1);
    }
  ASSERT_GT(script.size(), 1001u);

  std::vector<uint8_t> rgb;
  for (int i = 0; i < 16 * 16; ++i) rgb.insert(rgb.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
  for (const auto& [scans, decodes] : {std::pair{10, true}, {1000, true}, {1001, false}, {2000, false}}) {
    SCOPED_TRACE(testing::Message() << scans << " scans");
    const std::string file = path("scans.jpg");
    ASSERT_TRUE(libraryfixtures::writeJpeg(file, 16, 16, 3, JCS_RGB, rgb, [&](jpeg_compress_struct& info) {
      info.scan_info = script.data();
      info.num_scans = scans;
    }));
    std::optional<RgbImage> image;
    const std::string logged = libraryfixtures::standardErrorOf([&] { image = ImageDecoder::read(file); });
    EXPECT_EQ(image.has_value(), decodes);
    EXPECT_EQ(logged, decodes ? "" : "PlatformImage[jpeg] notice: more than 1000 scans\n");
  }
}

// A picture's rows end its compressed stream; whatever follows them libpng would inflate to the
// end before it returns (a few megabytes of zeros after one pixel took a minute). Past a row's
// worth the file is refused with the reason in the log; a little is only a warning.
TEST_F(HostileImageTest, RefusesCompressedDataFarPastTheLastRow) {
  for (const auto& [tail, decodes] : {std::pair<size_t, bool>{0, true}, {1000, true}, {size_t(64) << 20, false}}) {
    SCOPED_TRACE(testing::Message() << tail << " bytes after the row");
    const std::vector<uint8_t> bytes = pngWithTail(tail);
    std::optional<RgbImage> image;
    const std::string logged = libraryfixtures::standardErrorOf([&] { image = ImageDecoder::decode(bytes); });
    ASSERT_EQ(image.has_value(), decodes);
    if (decodes) {
      EXPECT_EQ(image->pixels, (std::vector<uint8_t>{10, 20, 30}));
    }
    EXPECT_EQ(logged, decodes ? "" : "PlatformImage[png] notice: more compressed data after the picture than a row of it\n");
  }
}

}  // namespace
