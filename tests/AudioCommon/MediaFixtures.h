#pragma once
// Small media files made by the tests themselves: WAV through a plain byte writer, other formats
// through the ffmpeg command.

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fixtures {

// A fresh folder under the system's temporary folder, removed when dropped.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "sv-audio-test-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  std::string operator/(const std::string& name) const { return (path_ / name).string(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline std::vector<float> sine(double seconds, int rate, double freq = 440, float amplitude = 0.5f) {
  std::vector<float> out(static_cast<size_t>(std::llround(seconds * rate)));
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * freq * static_cast<double>(i) / rate));
  return out;
}

// 16-bit PCM WAV with any number of channels (each vector one channel, equal lengths).
inline void writeWav16(const std::string& path, const std::vector<std::vector<float>>& channels, int rate,
                       int bits = 16, int format = 1) {
  const uint32_t frames = channels.empty() ? 0 : static_cast<uint32_t>(channels[0].size());
  const uint16_t c = static_cast<uint16_t>(channels.size());
  const uint16_t bytesPer = static_cast<uint16_t>(bits / 8);
  const uint32_t dataSize = frames * c * bytesPer;
  std::ofstream f(path, std::ios::binary);
  auto put = [&](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) f.put(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  f.write("RIFF", 4);
  put(36 + dataSize, 4);
  f.write("WAVEfmt ", 8);
  put(16, 4);
  put(static_cast<uint32_t>(format), 2);
  put(c, 2);
  put(static_cast<uint32_t>(rate), 4);
  put(static_cast<uint32_t>(rate) * c * bytesPer, 4);
  put(c * bytesPer, 2);
  put(static_cast<uint32_t>(bits), 2);
  f.write("data", 4);
  put(dataSize, 4);
  for (uint32_t i = 0; i < frames; ++i)
    for (const auto& ch : channels) {
      const float s = std::max(-1.0f, std::min(1.0f, ch[i]));
      if (bits == 16)
        put(static_cast<uint16_t>(static_cast<int16_t>(std::lrint(s * 32767.0f))), 2);
      else
        put(static_cast<uint32_t>(static_cast<int32_t>(std::lrint(s * 8388607.0f))), bytesPer);
    }
}

// Runs ffmpeg quietly with the given arguments; true on success.
inline bool ffmpeg(const std::string& args) {
  return std::system(("ffmpeg -nostdin -v error -y " + args + " >/dev/null 2>&1").c_str()) == 0;
}

inline std::vector<unsigned char> readBytes(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

inline void writeBytes(const std::string& path, const std::vector<unsigned char>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Damaged files as they come from a bad copy or a download that broke off, from a 30-s tone:
// an MP3 with noise over three stretches of 3000 bytes (about 2 s of its frames), and an M4A
// (moov first) cut after its first third. False when ffmpeg fails.
inline bool writeDamagedMp3(const std::string& path) {
  if (!ffmpeg("-f lavfi -i sine=f=440:d=30 -ar 16000 -c:a libmp3lame -b:a 32k " + path)) return false;
  std::vector<unsigned char> bytes = readBytes(path);
  if (bytes.size() < 100000) return false;
  uint32_t state = 1;
  for (size_t at : {20000u, 60000u, 90000u})
    for (size_t i = at; i < at + 3000; ++i)
      bytes[i] = static_cast<unsigned char>((state = state * 1664525u + 1013904223u) >> 24);
  writeBytes(path, bytes);
  return true;
}

inline bool writeCutM4a(const std::string& path) {
  if (!ffmpeg("-f lavfi -i sine=f=440:d=30 -c:a aac -b:a 64k -movflags +faststart " + path)) return false;
  std::vector<unsigned char> bytes = readBytes(path);
  bytes.resize(bytes.size() / 3);
  writeBytes(path, bytes);
  return true;
}

inline double rms(const std::vector<float>& x, size_t from = 0, size_t to = SIZE_MAX) {
  to = std::min(to, x.size());
  double sum = 0;
  for (size_t i = from; i < to; ++i) sum += static_cast<double>(x[i]) * x[i];
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

}  // namespace fixtures
