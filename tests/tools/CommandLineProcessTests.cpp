// The command lines of the programs a user runs by hand: --help answers with the usage and writes
// nothing; an output path that starts with "-" and an empty path are refused before anything is
// written, and a folder that cannot be made is reported.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

// name -> path of every program in a list "name=path|name=path".
std::map<std::string, std::string> programList(const std::string& text) {
  std::map<std::string, std::string> programs;
  std::stringstream list(text);
  for (std::string item; std::getline(list, item, '|');)
    if (const size_t eq = item.find('='); eq != std::string::npos) programs[item.substr(0, eq)] = item.substr(eq + 1);
  return programs;
}

std::string contents(const fs::path& file) {
  std::ifstream in(file);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

struct Outcome {
  int status = -1;
  std::string out, err;
  std::vector<std::string> written;  // what the working folder holds afterwards
};

// Every file below `folder`.
std::set<std::string> listing(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) names.insert(entry.path().string());
  return names;
}

// The program in an empty working folder of its own, standard input empty.
Outcome run(const std::string& program, const std::vector<std::string>& arguments, const fs::path& scratch) {
  const fs::path work = scratch / "work";
  fs::create_directories(work);
  const fs::path out = scratch / "stdout", err = scratch / "stderr";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::chdir(work.c_str()) != 0) ::_exit(126);
    ::dup2(::open("/dev/null", O_RDONLY), 0);
    ::dup2(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 1);
    ::dup2(::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644), 2);
    std::vector<char*> argv{const_cast<char*>(program.c_str())};
    for (const auto& a : arguments) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(program.c_str(), argv.data());
    ::_exit(127);
  }
  Outcome r;
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  r.out = contents(out);
  r.err = contents(err);
  for (const auto& entry : fs::recursive_directory_iterator(work))
    r.written.push_back(entry.path().lexically_relative(work).string());
  return r;
}

class CommandLine : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch = fs::path(::testing::TempDir()) / ("command-line-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(scratch);
    fs::create_directories(scratch);
  }
  void TearDown() override { fs::remove_all(scratch); }

  // The program run in the scratch folder; none, and a failure, for a name that is not one of this
  // build's programs (a misspelt name in a table would check nothing).
  std::optional<Outcome> ran(const std::string& program, const std::vector<std::string>& arguments) {
    const auto found = programs.find(program);
    if (found == programs.end()) {
      ADD_FAILURE() << program << " is not among the programs of this build";
      return std::nullopt;
    }
    return run(found->second, arguments, scratch);
  }

  // The program refused its arguments before writing anything: exit status 2, nothing on standard
  // output or in the working folder.
  std::optional<Outcome> refused(const std::string& program, const std::vector<std::string>& arguments) {
    std::optional<Outcome> r = ran(program, arguments);
    if (!r) return r;
    EXPECT_EQ(r->status, 2);
    EXPECT_EQ(r->out, "");
    EXPECT_TRUE(r->written.empty()) << ::testing::PrintToString(r->written);
    return r;
  }

  fs::path scratch;
  const std::map<std::string, std::string> programs = programList(SV_PROGRAMS);
};

struct HelpCase {
  std::string program;
  std::vector<std::string> arguments;
  std::vector<std::string> mentions;  // besides "usage: <program>" and the README
};

TEST_F(CommandLine, HelpPrintsTheUsageOnStandardOutputAndWritesNothing) {
  const std::string config = R"({"models_dir":"/m"})";
  const std::vector<HelpCase> cases = {
      {"sv-image", {"--help"}, {"--config", "--verbose", "--version", "models_dir", "transformer_quant", "vae_tile"}},
      // With a configuration too: the usage, not the engine's events.
      {"sv-image", {"--config", config, "--help"}, {"models_dir"}},
      {"sv-audio", {"--help"}, {"--config", "--verbose", "stt", "tts", "whisper", "parakeet", "qwen3-tts"}},
      {"sv-audio", {"--config", R"({"stt":[],"tts":[]})", "--help"}, {"stt"}},
      {"whisper-convert", {"--help"}, {"CHECKPOINT_FOLDER", "OUTPUT_FOLDER", "--verbose"}},
      {"whisper-convert", {"in", "out", "--help"}, {"--verbose"}},
      {"parakeet-convert", {"--help"}, {".nemo", "OUTPUT_FOLDER", "--verbose"}},
      {"qwen3-tts-convert", {"--help"}, {"MODEL_FOLDER", "SPEECH_TOKENIZER_FOLDER", "OUTPUT_FOLDER", "--verbose"}},
      {"ernie-demo-model", {"--help"}, {"FOLDER", "--bits", "--group", "--seed"}},
      // After the folder, where it once wrote a model into "--help".
      {"ernie-demo-model", {"demo", "--help"}, {"--bits"}},
      {"klein-demo-model", {"--help"}, {"MODELS_DIR", "--tokenizer", "--seed"}},
      {"qwen3-tts-demo-model", {"--help"}, {"FOLDER", "BITS"}},
      {"qwen3-tts-demo-model", {"demo", "--help"}, {"BITS"}},
      {"klein-image-to-image",
       {"--help"},
       {"MODELS_DIR", "OUT.png", "PROMPT", "REFERENCE.png", "--preview", "--steps", "--seed", "--transformer-quant",
        "--vae"}},
      {"klein-lora-training", {"--help"}, {"MODELS_DIR", "DATA_DIR", "OUTPUT_DIR", "--steps"}},
      {"klein-lora-training", {"models", "data", "run", "--help"}, {"--steps"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + ::testing::PrintToString(c.arguments));
    const auto outcome = ran(c.program, c.arguments);
    if (!outcome) continue;
    const Outcome& r = *outcome;
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: " + c.program + " ", 0), 0u) << r.out;
    EXPECT_NE(r.out.find("README.md"), std::string::npos) << r.out;
    for (const auto& word : c.mentions) EXPECT_NE(r.out.find(word), std::string::npos) << word << "\n" << r.out;
    EXPECT_EQ(r.out.find("[options]"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.written.empty()) << ::testing::PrintToString(r.written);
  }
  EXPECT_EQ(programs.size(), 10u) << "the build lacks some of the programs";
}

TEST_F(CommandLine, AnOutputPathThatStartsWithADashIsRefused) {
  struct Case {
    std::string program;
    std::vector<std::string> arguments;
    std::string refused;
  };
  const std::vector<Case> cases = {
      {"ernie-demo-model", {"--bits", "8"}, "--bits"},
      {"klein-demo-model", {"--seed", "3"}, "--seed"},
      {"qwen3-tts-demo-model", {"-8"}, "-8"},
      {"whisper-convert", {"checkpoint", "-o"}, "-o"},
      {"parakeet-convert", {"model.nemo", "--out"}, "--out"},
      {"qwen3-tts-convert", {"model", "-out"}, "-out"},
      {"qwen3-tts-convert", {"model", "codec", "--verbose-typo"}, "--verbose-typo"},
      {"klein-image-to-image", {"models", "-out.png", "a prompt", "ref.png"}, "-out.png"},
      {"klein-image-to-image", {"models", "out.png", "a prompt", "ref.png", "--preview", "-p.jpg"}, "-p.jpg"},
      {"klein-lora-training", {"models", "data", "-run"}, "-run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program + " " + ::testing::PrintToString(c.arguments));
    if (const auto r = refused(c.program, c.arguments)) {
      EXPECT_NE(r->err.find(c.program + ": will not write to " + c.refused + ","), std::string::npos) << r->err;
    }
  }
}

#ifdef SV_BENCHMARKS
// A benchmark names, for --help, the variables it reads among these, and writes nothing: not in
// its working folder, not beside itself, where some write their weights once.
TEST_F(CommandLine, EveryBenchmarkAnswersHelpWithTheVariablesItReads) {
  const std::vector<std::string> variables = {"BENCH_ONLY", "BENCH_THREADS",      "OMP_NUM_THREADS", "OMP_WAIT_POLICY",
                                              "SV_CPU_ISA", "ONEDNN_MAX_CPU_ISA", "TMPDIR"};
  const std::vector<std::string> kernels = {"OMP_NUM_THREADS", "OMP_WAIT_POLICY", "SV_CPU_ISA", "ONEDNN_MAX_CPU_ISA"};
  struct Row {
    std::vector<std::string> reads;     // besides the kernels' variables, when `linksKernels`
    std::vector<std::string> mentions;  // its arguments and BENCH_ONLY's names
    bool linksKernels = true;
  };
  const std::map<std::string, Row> rows = {
      {"AudioBench", {{"TMPDIR"}, {"ffmpeg"}}},
      {"autodiff-bench", {{"BENCH_THREADS"}, {"chain|lora|checkpoint|block"}}},
      {"ernie-step-bench", {{"BENCH_THREADS"}, {}}},
      {"flux2-loading-bench", {{}, {"--bfl", "--runs N"}}},
      {"flux2-networks-bench", {{"BENCH_ONLY", "BENCH_THREADS"}, {"blocks, vae"}}},
      {"flux2-training-bench", {{"BENCH_THREADS"}, {"DOUBLE_BLOCKS SINGLE_BLOCKS"}}},
      {"klein-generation-bench", {{}, {"--case bf16|qint8", "--steps N"}}},
      {"parakeet-bench", {{"BENCH_THREADS"}, {"encoder|transcribe|steps"}}},
      {"qwen3-tts-bench", {{"BENCH_THREADS"}, {"frame|decoder|speech"}}},
      {"tensor-bench", {{"BENCH_THREADS"}, {}}},
      {"tensor-kernels-bench", {{"BENCH_ONLY", "BENCH_THREADS"}, {"gemm, quantized, onerow"}}},
      {"tensor-pool-bench", {{"BENCH_ONLY", "BENCH_THREADS"}, {"--load", "region, chain, mixed"}}},
      {"text-encoders-bench", {{"BENCH_THREADS"}, {}}},
      {"text-generation-bench", {{"BENCH_ONLY", "BENCH_THREADS"}, {"decode, loop, prefill"}}},
      {"TokenizerBench", {{}, {"npm"}, false}},
      {"vision-language-bench", {{}, {}}},
      {"whisper-bench", {{"BENCH_ONLY", "BENCH_THREADS"}, {"ENCODER_LAYERS", "mel, encoder, decoder"}}},
  };
  const auto benchmarks = programList(SV_BENCHMARKS);
  for (const auto& [name, path] : benchmarks) {
    SCOPED_TRACE(name);
    const auto row = rows.find(name);
    if (row == rows.end()) {
      ADD_FAILURE() << "a benchmark without a row here";
      continue;
    }
    std::vector<std::string> reads = row->second.reads;
    if (row->second.linksKernels) reads.insert(reads.end(), kernels.begin(), kernels.end());
    const fs::path beside = fs::path(path).parent_path();
    const std::set<std::string> before = listing(beside);
    const Outcome r = run(path, {"--help"}, scratch);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: " + name, 0), 0u) << r.out;
    EXPECT_NE(r.out.find("bench/README.md"), std::string::npos) << r.out;
    for (const auto& variable : variables) {
      const bool read = std::find(reads.begin(), reads.end(), variable) != reads.end();
      EXPECT_EQ(r.out.find("  " + variable + "=") != std::string::npos, read) << variable << "\n" << r.out;
    }
    for (const auto& word : row->second.mentions) EXPECT_NE(r.out.find(word), std::string::npos) << word;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.written.empty()) << ::testing::PrintToString(r.written);
    EXPECT_EQ(listing(beside), before);
  }
  EXPECT_EQ(benchmarks.size(), rows.size()) << "the build lacks some of the benchmarks";
}
#endif

// An empty path is taken for the current folder by some calls: the demo writers filled the folder
// the user stood in.
TEST_F(CommandLine, AnEmptyPathIsRefusedWithTheUsage) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"ernie-demo-model", {""}},
      {"klein-demo-model", {""}},
      {"klein-demo-model", {"models", "--tokenizer", ""}},
      {"qwen3-tts-demo-model", {""}},
      {"qwen3-tts-demo-model", {"", ""}},
      {"whisper-convert", {"checkpoint", ""}},
      {"whisper-convert", {"", "out"}},
      {"parakeet-convert", {"model.nemo", ""}},
      {"qwen3-tts-convert", {"", "out"}},
      {"qwen3-tts-convert", {"model", "", "out"}},
      {"klein-image-to-image", {"", "out.png", "a prompt", "ref.png"}},
      {"klein-image-to-image", {"models", "", "a prompt", "ref.png"}},
      {"klein-image-to-image", {"models", "out.png", "a prompt", ""}},
      {"klein-image-to-image", {"models", "out.png", "a prompt", "ref.png", "--preview", ""}},
      {"klein-lora-training", {"models", "data", ""}},
  };
  for (const auto& [program, arguments] : cases) {
    SCOPED_TRACE(program + " " + ::testing::PrintToString(arguments));
    if (const auto r = refused(program, arguments)) {
      EXPECT_EQ(r->err.rfind(program + ": an empty path names no file or folder", 0), 0u) << r->err;
      EXPECT_NE(r->err.find("\nusage: " + program + " "), std::string::npos) << r->err;
    }
  }
}

TEST_F(CommandLine, AFolderTheDemoWritersCannotMakeIsReported) {
  const std::string tooLong(300, 'n');  // past the file-name limit
  for (const std::string program : {"ernie-demo-model", "klein-demo-model", "qwen3-tts-demo-model"})
    for (const std::string& folder : {std::string("/etc/passwd/x"), tooLong}) {
      SCOPED_TRACE(program + " " + folder.substr(0, 20));
      const auto outcome = ran(program, {folder});
      if (!outcome) continue;
      const Outcome& r = *outcome;
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.err.rfind(program + ": ", 0), 0u) << r.err;
      EXPECT_TRUE(r.written.empty()) << ::testing::PrintToString(r.written);
    }
}

}  // namespace
