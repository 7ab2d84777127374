// qwen3-tts-convert and sv-audio as a user runs them: a speech model downloaded with the hub's own
// client (the released layout, every file a link into the cache's blobs/) converted into a speech
// model folder, a voice of the user's put into it, converted again, and spoken with by the engine;
// a conversion whose write fails, with the reason.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <fstream>

#include <nlohmann/json.hpp>

#include "tests/AudioCommon/MediaFixtures.h"
#include "tests/Support/HubCache.h"
#include "tests/sv-audio/ChildProcess.h"
#include "tools/Qwen3TTSDemoModel/DemoBundle.h"

namespace fs = std::filesystem;
using nlohmann::json;

TEST(Qwen3TTSConvertProcess, AHubCacheDownloadConvertsAndSpeaksInTheUsersVoice) {
  fixtures::TempDir dir;
  qwen3tts::demo::writePublicCheckpoint(dir.path() / "download");
  const fs::path snapshot =
      testsupport::putInHubCache(dir.path() / "download", dir.path() / "hub", "Qwen/Qwen3-TTS-12Hz-0.6B-Base", "5d83a5e");
  fs::remove_all(dir.path() / "download");
  const fs::path out = dir.path() / "models" / "qwen3-tts";

  auto convert = [&] {
    const auto o = testprocess::run(QWEN3_TTS_CONVERT_PATH, {snapshot.string(), out.string()}, {});
    EXPECT_EQ(o.status, 0);
    ASSERT_FALSE(o.lines.empty());
    EXPECT_EQ(o.lines.back(), "written: " + out.string());
  };
  convert();
  ASSERT_TRUE(fs::is_directory(out / "voices"));
  fixtures::writeWav16(out / "voices/woman-2.wav", {fixtures::sine(0.25, 24000, 220, 0.3f)}, 24000);
  std::ofstream(out / "voices" / "woman-2.txt") << "Hello there.\n";
  convert();
  ASSERT_TRUE(fs::is_regular_file(out / "voices" / "woman-2.wav"));
  fs::remove_all(dir.path() / "hub");  // the output stands alone

  const std::string config = json({{"stt", json::array()}, {"tts", {{{"family", "qwen3-tts"}, {"dir", out}}}}}).dump();
  const json speak = {{"op", "speak"}, {"id", "s"}, {"text", "Hi there."}, {"voice", "woman-2"}, {"out", dir / "s.wav"}};
  const auto o = testprocess::run(SV_AUDIO_PATH, {"--config", config}, {speak.dump(), R"({"op":"quit"})"});
  EXPECT_EQ(o.status, 0);
  ASSERT_EQ(o.lines.size(), 2u);
  const json done = json::parse(o.lines[1]);
  ASSERT_EQ(done["event"], "done") << o.lines[1];
  EXPECT_GT(done["sec"].get<double>(), 0.0);
  EXPECT_GT(fs::file_size(dir / "s.wav"), 44u);
}

// A disk that cannot take the output is named with the system's reason. A file-size limit stands in
// for a full disk: a write past it fails with EFBIG as a write to a full disk fails with ENOSPC,
// and the standard library's copy turned both into "Input/output error".
TEST(Qwen3TTSConvertProcess, AWriteThatFailsSaysWhy) {
  fixtures::TempDir dir;
  const fs::path download = dir.path() / "download", out = dir.path() / "out";
  qwen3tts::demo::writePublicCheckpoint(download);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  rlimit limited = before;
  limited.rlim_cur = fs::file_size(download / "model.safetensors") / 2;
  // Ignored here, so ignored in the converter too: the write fails instead of ending the process.
  const auto handler = ::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limited), 0);
  const auto o = testprocess::run(QWEN3_TTS_CONVERT_PATH, {download.string(), out.string()}, {});
  ::setrlimit(RLIMIT_FSIZE, &before);
  ::signal(SIGXFSZ, handler);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.error,
            "qwen3-tts-convert: cannot copy " + (download / "model.safetensors").string() + ": File too large\n");
  EXPECT_FALSE(fs::exists(out));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}
