/*
 * Drives the training session template with a fake trainer, so that starting, resuming, refusing,
 * reporting and stopping are checked without a model. A test writes checkpoint folders, calls the
 * start helper and compares one line of text that tells where the run began or why it was refused.
 * The session builds the trainer itself, so the fake records its runs and takes its behaviour
 * through static members, which SetUp resets before each test. Signals are tried in forked
 * children, because one of them is meant to kill the process.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <functional>
#include <thread>

#include "Flux2Core/Training/Control/TrainingSession.h"
#include "tests/Flux2Core/Training/TrainingTestFolder.h"
#include "tests/Platform/System/ProcessProbe.h"

namespace flux2::testing {
namespace {

namespace fs = std::filesystem;

// The settings a session reads, and a trainer that records how it was started.
struct FakeSettings {
  // Rank and alpha match the defaults of the checkpoint helper below, so a resume is compatible
  // until a test changes one of them.
  int64_t rank = 16;
  float alpha = 16;
  float learningRate = 1e-4f;
  int64_t maxSteps = 300;
  fs::path outputDir;
  uint64_t validationSeed = 42;
};

// Takes the place of the trainer type in the session template, so its constructor and train must
// accept the arguments the session passes, in that order.
struct FakeTrainer {
  struct Run {
    int64_t startStep;
    // Empty on a fresh start, and also on a resume from a checkpoint without an optimizer file.
    std::optional<fs::path> optimizerState;
    std::string input;
  };
  static inline std::vector<Run> runs;
  static inline bool fail = false;
  static inline std::function<void(TrainingController&)> during;  // the steps, when set
  std::shared_ptr<TrainingController> controller;

  FakeTrainer(const FakeSettings&, Flux2Model, std::shared_ptr<TrainingController> c) : controller(std::move(c)) {}
  // The run is recorded before the hook and the throw, so a failed run counts as well. The
  // controller must already be running when the session calls in.
  void train(const std::string& input, int64_t startStep, const std::optional<fs::path>& optimizerState) {
    EXPECT_EQ(controller->status(), TrainingStatus::running);
    runs.push_back({startStep, optimizerState, input});
    if (during) during(*controller);
    if (fail) throw std::runtime_error("step failed");
  }
};

using Session = BasicTrainingSession<FakeTrainer>;

// Status changes and final results go into one list, so a test can check their order relative to
// each other.
struct Lines : TrainingObserver {
  std::vector<std::string> seen;
  void trainingStatusChanged(TrainingStatus s) override { seen.push_back(rawValue(s)); }
  void trainingFinished(bool ok, const std::string& m) override { seen.push_back((ok ? "ok " : "fail ") + m); }
};

class TrainingSessionTest : public TrainingFolderTest {
 protected:
  void SetUp() override {
    TrainingFolderTest::SetUp();
    FakeTrainer::runs.clear();
    FakeTrainer::fail = false;
    FakeTrainer::during = nullptr;
    settings.outputDir = root / "out";
  }
  // Writes a checkpoint folder, step 100 becoming checkpoint_000100. Either file can be left out:
  // without the optimizer file a resume starts with no optimizer state, and without the state file
  // the folder is no resume point.
  void checkpoint(int64_t step, const char* model = "klein-4b", int64_t rank = 16, float alpha = 16,
                  bool optimizer = true, bool state = true) {
    char name[32];
    std::snprintf(name, sizeof name, "checkpoint_%06lld", (long long)step);
    const fs::path folder = settings.outputDir / name;
    fs::create_directories(folder);
    // The configuration hash is a dummy that matches no real one. Resumes still succeed with it,
    // so a differing hash is no ground for refusal.
    auto s = TrainingState(step, 300, 0, 1, 1, "h", model, rank, alpha);
    s.bestLoss = 0.5f;
    if (state) s.save(folder / "training_state.json");
    if (optimizer) writeText(folder / "optimizer_state.safetensors", "x");
  }
  // The run's start, or the error text of a refused start.
  std::string start(Session& session, const ResumeMode& mode, Flux2Model model = Flux2Model::klein4B) {
    // The session's start returns after training has ended, so the last recorded run is the one
    // just made. The folder shown is the parent of the optimizer file, as in "step 100
    // checkpoint_000100".
    try {
      session.start(settings, model, mode, std::string("inputs"));
      const auto& run = FakeTrainer::runs.back();
      return "step " + std::to_string(run.startStep) +
             (run.optimizerState ? " " + run.optimizerState->parent_path().filename().string() : " none");
    } catch (const std::exception& e) {
      return e.what();
    }
  }
  FakeSettings settings;
};

TEST_F(TrainingSessionTest, ResumeModes) {
  Session session(settings.outputDir);
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(start(session, ResumeMode::fresh()), "step 0 none");
  // The fake trainer writes no checkpoints, so the first start left nothing to resume and this one
  // begins at 0 too.
  EXPECT_EQ(start(session, ResumeMode::autoResume()), "step 0 none");
  checkpoint(100);
  checkpoint(200, "klein-4b", 16, 16, false);
  checkpoint(300, "klein-4b", 16, 16, true, false);  // no state file
  EXPECT_EQ(start(session, ResumeMode::fresh()),
            "Invalid training state: Checkpoint exists at step 200. Use .autoResume or .forceFresh");
  // Step 300 is newer but has no state, so 200 is picked, and its missing optimizer file gives
  // "none" instead of an error.
  EXPECT_EQ(start(session, ResumeMode::autoResume()), "step 200 none");
  EXPECT_EQ(start(session, ResumeMode::fromStep(100)), "step 100 checkpoint_000100");
  // A requested step must match exactly: 150 does not fall back to 100.
  EXPECT_EQ(start(session, ResumeMode::fromStep(150)), "No checkpoint found to resume from");
  EXPECT_EQ(start(session, ResumeMode::forceFresh()), "step 0 none");
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("No checkpoint found, starting fresh\n"), std::string::npos);
  EXPECT_NE(out.find("Resuming from checkpoint at step 200\n"), std::string::npos);
  // Forcing a fresh run starts at step 0 but leaves the older checkpoints on disk.
  EXPECT_TRUE(fs::exists(settings.outputDir / "checkpoint_000200"));
  EXPECT_EQ(FakeTrainer::runs.back().input, "inputs");
  const auto state = session.state();
  ASSERT_TRUE(state);
  // The totals come from the settings: maxSteps gives 300 and validationSeed gives the seed.
  EXPECT_EQ(state->totalSteps, 300);
  EXPECT_EQ(state->rngSeed, 42u);
  EXPECT_EQ(state->configHash, TrainingState::hashConfig("klein-4b", 16, 16, 1e-4f, settings.outputDir.string()));
}

TEST_F(TrainingSessionTest, CompatibilityChecks) {
  Session session(settings.outputDir);
  checkpoint(100);
  ::testing::internal::CaptureStdout();
  settings.rank = 32;
  EXPECT_EQ(start(session, ResumeMode::autoResume()),
            "Checkpoint is incompatible: LoRA rank mismatch: checkpoint=16, config=32");
  // Each changed value is put back before the next check, so every refusal has a single cause.
  settings.rank = 16;
  settings.alpha = 32;
  EXPECT_EQ(start(session, ResumeMode::fromStep(100)),
            "Checkpoint is incompatible: LoRA alpha mismatch: checkpoint=16.0, config=32.0");
  settings.alpha = 16;
  EXPECT_EQ(start(session, ResumeMode::autoResume(), Flux2Model::klein9B),
            "Checkpoint is incompatible: Model type mismatch: checkpoint=klein-4b, config=klein-9b");
  // The learning rate is part of the configuration hash but is not compared on resume, so a run
  // may continue with another one.
  settings.learningRate = 0.5f;
  EXPECT_EQ(start(session, ResumeMode::autoResume()), "step 100 checkpoint_000100");
  // Step 400 is now the newest checkpoint, and its unreadable state is reported instead of being
  // skipped in favour of step 100.
  writeText(settings.outputDir / "checkpoint_000400" / "training_state.json", "{not json");
  EXPECT_NE(start(session, ResumeMode::autoResume()).find("isn't valid JSON"), std::string::npos);
  ::testing::internal::GetCapturedStdout();
  // Refused starts do not reach the trainer; the one run is the resume with the changed learning
  // rate.
  EXPECT_EQ(FakeTrainer::runs.size(), 1u);
}

TEST_F(TrainingSessionTest, OutcomesReachTheObservers) {
  Session session(settings.outputDir);
  auto lines = std::make_shared<Lines>();
  session.addObserver(lines);
  ::testing::internal::CaptureStdout();
  start(session, ResumeMode::forceFresh());
  EXPECT_EQ(session.status(), TrainingStatus::completed);
  FakeTrainer::fail = true;
  // The trainer's exception comes out of start with its own text, after the failed status has been
  // set. The earlier completed run did not block this start.
  EXPECT_EQ(start(session, ResumeMode::forceFresh()), "step failed");
  EXPECT_EQ(session.status(), TrainingStatus::failed);
  EXPECT_EQ(lines->seen, (std::vector<std::string>{"running", "completed", "ok Training completed successfully",
                                                   "running", "failed", "fail step failed"}));
  // A paused or cancelled controller refuses a new start and nothing changes.
  session.controller()->setStatus(TrainingStatus::paused);
  FakeTrainer::fail = false;
  EXPECT_EQ(start(session, ResumeMode::forceFresh()), "Training session is already running");
  session.controller()->setStatus(TrainingStatus::cancelled);
  EXPECT_EQ(start(session, ResumeMode::forceFresh()), "Training session is already running");
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(FakeTrainer::runs.size(), 2u);
  // With no run in progress, wait has to return instead of blocking.
  session.wait();
}

// Ctrl-C or SIGTERM during a run asks the loop to stop as ".stop" does, saying so on standard
// error, and leaves no marker that would stop the next run; a second signal ends the process at
// once. Each case runs in a child process.
TEST_F(TrainingSessionTest, SignalsStopTheRunAfterItsStep) {
  // Static, so the lambdas below can use it without a capture. It polls for up to ten seconds,
  // which keeps a lost signal from hanging the test.
  static const auto stopAsked = [](TrainingController& controller) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!controller.shouldStop() && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return controller.shouldStop();
  };
  const struct {
    const char* name;
    std::function<void(TrainingController&)> during;
    int killedBy;  // 0: the run ends and the process exits with 0
    std::string said;
  } cases[] = {
      {"Ctrl-C",
       [](TrainingController& c) {
         ::kill(getpid(), SIGINT);
         if (!stopAsked(c)) _exit(1);
       },
       0,
       "[training] Ctrl-C: stopping after this step; the checkpoint and the adapter are written (Ctrl-C again ends "
       "at once, without them)\n"},
      {"SIGTERM",
       [](TrainingController& c) {
         ::kill(getpid(), SIGTERM);
         if (!stopAsked(c)) _exit(1);
       },
       0, "[training] SIGTERM: stopping after this step"},
      {"Ctrl-C twice",
       [](TrainingController& c) {
         ::kill(getpid(), SIGINT);
         if (!stopAsked(c)) _exit(1);
         ::kill(getpid(), SIGINT);
         // The second signal was sent after the first had been handled, since two pending signals
         // of one kind can merge. If the process survives it, the child exits normally and the
         // expected ending does not match.
         std::this_thread::sleep_for(std::chrono::seconds(10));
       },
       SIGINT, "[training] Ctrl-C: stopping after this step"},
  };
  for (const auto& c : cases) {
    const fs::path said = root / "stderr.txt";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      // Truncating gives each case an empty file, and redirecting before the session exists makes
      // its message land there.
      const int error = ::open(said.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(error, STDERR_FILENO);
      ::close(error);
      // Set in the child's copy of the memory, so the parent's static hook stays empty.
      FakeTrainer::during = c.during;
      Session session(settings.outputDir);
      // Exit codes tell the failures apart: 1 for a stop request that was not seen, 2 for a wrong
      // start and 3 for a wrong final status. _exit also keeps the child from running the test
      // program's exit handlers.
      if (start(session, ResumeMode::forceFresh()) != "step 0 none") _exit(2);
      _exit(session.status() == TrainingStatus::completed ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child) << c.name;
    EXPECT_EQ(testprocess::ending(status), c.killedBy ? "signal " + std::to_string(c.killedBy) : "exit 0") << c.name;
    // Compared as a prefix, so a case may give just the beginning of the message.
    EXPECT_EQ(readText(said).substr(0, c.said.size()), c.said) << c.name;
    EXPECT_FALSE(fs::exists(settings.outputDir / ".stop")) << c.name;
  }
}

}  // namespace
}  // namespace flux2::testing
