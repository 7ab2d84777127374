// Decoding a 10-minute MP3 to 16 kHz mono floats, and joining 20 parts into an M4A, timed against
// the ffmpeg command doing the same work in the same run.
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "Common/BenchCommandLine.h"
#include "sv-audio/Engine/Engine.h"
#include "sv-audio/Engine/Events.h"
#include "sv-audio/Engine/Media.h"

namespace fs = std::filesystem;

namespace {

// Uses the steady clock, which changes to the system time cannot shift.
double seconds(const std::function<void()>& work) {
  const auto start = std::chrono::steady_clock::now();
  work();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// True only for exit status 0. Output is thrown away, so a failing command shows only in the
// result.
bool shell(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// The better of three runs, to keep a busy machine's noise out of the figure.
double best(const std::function<void()>& work) {
  // Starts far above any real time, so the first run always replaces it.
  double t = 1e30;
  for (int i = 0; i < 3; ++i) t = std::min(t, seconds(work));
  return t;
}

}  // namespace

const bench::Usage usage{
    .synopsis = "AudioBench",
    .description =
        "Decodes a 10-minute MP3 to 16 kHz mono floats and joins 20 parts into an M4A through the\n"
        "audio engine's media code, each against the ffmpeg command doing the same work in the same\n"
        "run. Needs ffmpeg; the fixtures are made in a temporary folder and removed.\n",
    .threads = false,
    .environment = "  TMPDIR=FOLDER            where the temporary folder is made (/tmp)\n"};

int main(int argc, char** argv) {
  bench::arguments(argc, argv, usage);
  // mkdtemp writes the generated name over the X characters, so this has to be a modifiable
  // string.
  std::string pattern = (fs::temp_directory_path() / "sv-audio-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(pattern.data());
  const std::string mp3 = (dir / "long.mp3").string();
  const std::string ff = "ffmpeg -nostdin -v error -y ";
  // A tone mixed with noise, in stereo at 44100 Hz, so decoding to 16 kHz mono has to mix channels
  // and resample as well.
  if (!shell(ff +
             "-f lavfi -i \"sine=f=220:d=600,aformat=channel_layouts=stereo\" -f lavfi -i "
             "\"anoisesrc=d=600:a=0.05\" -filter_complex amix=inputs=2 -ar 44100 -ac 2 -c:a libmp3lame "
             "-b:a 128k " +
             mp3)) {
    std::fprintf(stderr, "could not make the MP3 fixture\n");
    return 1;
  }

  // Kept outside the timed call so the count can be printed: 600 s at 16000 Hz is about 9,600,000
  // samples, a quick check that the whole file was decoded.
  size_t decoded = 0;
  const double ours = best([&] { decoded = svaudio::decodeMono(mp3, 16000, 14400).size(); });
  // This time also covers starting the process and writing the raw file, while the engine's call
  // runs in this process and returns its samples in memory.
  const double yard =
      best([&] { shell(ff + "-i " + mp3 + " -ac 1 -ar 16000 -f f32le " + (dir / "long.raw").string()); });
  // A ratio below 1 means the engine was faster: 2 s against 4 s prints 0.50.
  std::printf("decode 10-min MP3 -> 16 kHz mono float: ours %.3f s (%zu samples), ffmpeg %.3f s, ratio %.2f\n", ours,
              decoded, yard, ours / yard);

  // Twenty 30-second parts at mixed rates and channel counts.
  std::string inputs, labels;
  nlohmann::json parts = nlohmann::json::array();
  for (int i = 0; i < 20; ++i) {
    const std::string part = (dir / ("part" + std::to_string(i) + ".wav")).string();
    // Even parts are 24000 Hz mono and odd ones 44100 Hz stereo. The tones rise from 200 Hz to 390
    // Hz.
    const int rate = i % 2 ? 44100 : 24000;
    shell(ff + "-f lavfi -i \"sine=f=" + std::to_string(200 + 10 * i) + ":d=30\" -ar " + std::to_string(rate) +
          " -ac " + std::to_string(1 + i % 2) + " " + part);
    parts.push_back({{"path", part}});
    inputs += " -i " + part;
    // Labels follow the order of the inputs, so ffmpeg joins the parts in the same order as the
    // engine's request lists them.
    labels += "[" + std::to_string(i) + ":a]";
  }
  svaudio::Engine engine(svaudio::EngineConfig{}, svaudio::ModelFamilies{});
  // The request is built once, before timing, so the figure covers only its handling.
  const auto request = svaudio::Request::decode(
      nlohmann::json({{"op", "join"}, {"out", (dir / "joined.m4a").string()}, {"parts", parts}}).dump());
  std::string event;
  // Each event overwrites the one before, so the line printed at the end is the last one received
  // over the three runs.
  svaudio::setEventSink([&](const std::string& line) { event = line; });
  const double oursJoin = best([&] { engine.handle(*request); });
  // Removes the sink, which holds a reference to the local event string.
  svaudio::setEventSink({});
  const double yardJoin = best([&] {
    shell(ff + inputs + " -filter_complex \"" + labels +
          "concat=n=20:v=0:a=1,aresample=24000,pan=mono|c0=0.5*c0+0.5*c1\" -c:a aac -b:a 64k " +
          (dir / "ffjoined.m4a").string());
  });
  std::printf("join 20 parts (10 min) -> M4A: ours %.3f s, ffmpeg %.3f s, ratio %.2f\n", oursJoin, yardJoin,
              oursJoin / yardJoin);
  std::printf("join event: %s", event.c_str());

  std::error_code ec;
  // The error_code form does not throw, so a failed cleanup does not spoil a finished run.
  fs::remove_all(dir, ec);
  return 0;
}
