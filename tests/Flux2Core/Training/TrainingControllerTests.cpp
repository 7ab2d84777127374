/*
 * Checks how a training loop is paused, stopped and asked for checkpoints, both by calls on the
 * controller and by marker files in the output folder. A second thread sits in waitWhilePaused, as
 * a training loop would, while the test thread sends the signals. An observer turns each notice
 * into a line of text, so the tests can compare whole sequences. Tests that wait first let the
 * status reach paused and only then lift the pause, otherwise the signal could arrive before the
 * wait has begun.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "Flux2Core/Training/Control/TrainingController.h"
#include "tests/Flux2Core/Training/TrainingTestFolder.h"

namespace flux2::testing {
namespace {

namespace fs = std::filesystem;
using std::chrono_literals::operator""ms, std::chrono_literals::operator""s;

// Writes every notice it gets as one line.
class RecordingObserver : public TrainingObserver {
 public:
  void trainingStatusChanged(TrainingStatus s) override { add("status " + rawValue(s)); }
  void trainingPaused(int64_t step) override { add("paused " + std::to_string(step)); }
  void trainingResumed(int64_t step) override { add("resumed " + std::to_string(step)); }
  void trainingFinished(bool success, const std::string& message) override {
    add(std::string("finished ") + (success ? "yes " : "no ") + message);
  }
  // The loss is left out of the line, so expected texts do not depend on how a float is printed.
  void trainingStepCompleted(int64_t step, int64_t total, float) override {
    add("step " + std::to_string(step) + "/" + std::to_string(total));
  }
  // Returns a copy made under the lock, because the waiting thread may add a line while the test
  // compares.
  std::vector<std::string> lines() {
    std::lock_guard g(m);
    return seen;
  }

 private:
  void add(std::string line) {
    std::lock_guard g(m);
    seen.push_back(std::move(line));
  }
  // Guards seen, which is written from the test thread and from the thread inside waitWhilePaused.
  std::mutex m;
  std::vector<std::string> seen;
};

// Provides a controller on the test folder with one observer attached. Tests that need another
// folder or a clean observer list build their own.
class TrainingControllerTest : public TrainingFolderTest {
 protected:
  void SetUp() override {
    TrainingFolderTest::SetUp();
    controller = std::make_unique<TrainingController>(root);
    observer = std::make_shared<RecordingObserver>();
    controller->addObserver(observer);
  }
  // Runs waitWhilePaused on another thread.
  std::future<bool> waitInBackground() {
    // The async policy forces a real thread; a deferred call would not start before get(), and the
    // status would not become paused. The future's destructor waits for the thread, so a test has
    // to end the pause before the future leaves scope.
    return std::async(std::launch::async, [this] { return controller->waitWhilePaused(); });
  }
  // Generous: a busy machine can hold the other thread for seconds.
  void waitForStatus(TrainingStatus status) {
    // A steady clock keeps the deadline right when the system time is changed.
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (controller->status() != status && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    // ASSERT_EQ needs a void function. On failure it leaves this helper, not the calling test.
    ASSERT_EQ(controller->status(), status);
  }

  std::unique_ptr<TrainingController> controller;
  std::shared_ptr<RecordingObserver> observer;
};

TEST_F(TrainingControllerTest, NewControllerRunsOn) {
  EXPECT_EQ(controller->status(), TrainingStatus::idle);
  // There is no state until updateState is called.
  EXPECT_FALSE(controller->state());
  EXPECT_FALSE(controller->shouldPause() || controller->shouldStop() || controller->shouldForceStop());
  EXPECT_FALSE(controller->shouldCheckpoint());
  // True means training may go on; with no pause pending the call returns at once and sends no
  // notice.
  EXPECT_TRUE(controller->waitWhilePaused());
  EXPECT_TRUE(observer->lines().empty());
}

TEST_F(TrainingControllerTest, InProcessPauseHoldsUntilResume) {
  // The first two values are step 37 of 100; the step reappears in the notices and in the printed
  // text.
  controller->updateState(TrainingState(37, 100, 0, 1, 1, "h", "klein-4b", 4, 4));
  controller->requestPause();
  EXPECT_TRUE(fs::exists(root / ".pause"));
  // A request only announces the pause. status() changes when the loop reaches waitWhilePaused,
  // although observers have already been told "paused".
  EXPECT_EQ(controller->status(), TrainingStatus::idle);
  EXPECT_EQ(observer->lines(), (std::vector<std::string>{"status paused"}));

  ::testing::internal::CaptureStdout();
  auto waiting = waitInBackground();
  waitForStatus(TrainingStatus::paused);
  // The flag still holds the pause when the file goes.
  fs::remove(root / ".pause");
  // The timeout is the wanted result: deleting the file does not release a pause that was
  // requested in-process.
  EXPECT_EQ(waiting.wait_for(700ms), std::future_status::timeout);
  controller->resume();
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(controller->status(), TrainingStatus::running);
  // One resume() yields two "resumed" lines, and no "status running" line although status() now
  // says running. Both lines read the same, so it does not matter which thread writes first.
  EXPECT_EQ(observer->lines(), (std::vector<std::string>{"status paused", "paused 37", "resumed 37", "resumed 37"}));
  EXPECT_NE(out.find("⏸️  Training paused at step 37\n   To resume: delete '" + (root / ".pause").string() +
                     "' or call resume()\n"),
            std::string::npos);
  EXPECT_NE(out.find("▶️  Training resumed\n"), std::string::npos);
}

TEST_F(TrainingControllerTest, FilePauseFromAnotherProcessEndsWhenTheFileGoes) {
  ::testing::internal::CaptureStdout();
  // The static functions need only the folder and share no flag with the controller, so the marker
  // file alone carries the signal.
  TrainingController::pauseTraining(root);
  EXPECT_TRUE(TrainingController::isPaused(root));
  auto waiting = waitInBackground();
  waitForStatus(TrainingStatus::paused);
  TrainingController::resumeTraining(root);
  // The second call finds no file and merely prints the "not paused" message expected below.
  TrainingController::resumeTraining(root);
  // The waiting thread has to notice the missing file by itself, which bounds its polling interval
  // to under two seconds.
  ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
  EXPECT_TRUE(waiting.get());
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("Created pause signal: " + (root / ".pause").string() +
                     "\nTraining will pause after the current step completes.\n"),
            std::string::npos);
  EXPECT_NE(out.find("Removed pause signal. Training will resume.\nTraining is not paused (no .pause file found).\n"),
            std::string::npos);
}

TEST_F(TrainingControllerTest, StopEndsAPause) {
  for (bool byFile : {false, true}) {
    // Each round has its own folder, so the .stop file of the first cannot end the pause of the
    // second.
    controller = std::make_unique<TrainingController>(root / (byFile ? "file" : "flag"));
    // The subfolder has to exist before marker files can be put into it.
    fs::create_directories(controller->outputDirectory());
    auto local = std::make_shared<RecordingObserver>();
    controller->addObserver(local);
    controller->requestPause();
    ::testing::internal::CaptureStdout();
    auto waiting = waitInBackground();
    waitForStatus(TrainingStatus::paused);
    if (byFile)
      TrainingController::stopTraining(controller->outputDirectory());
    else
      controller->requestStop();
    ASSERT_EQ(waiting.wait_for(2s), std::future_status::ready);
    // False tells the loop to end instead of taking the next step.
    EXPECT_FALSE(waiting.get());
    ::testing::internal::GetCapturedStdout();
    // Stopping is not resuming: the status stays paused and no "resumed" line is sent. The step is
    // 0 because this controller was given no state.
    EXPECT_EQ(controller->status(), TrainingStatus::paused);
    EXPECT_EQ(local->lines(), (std::vector<std::string>{"status paused", "paused 0"}));
    // Both ways leave the marker behind, the in-process request as well as the static call.
    EXPECT_TRUE(fs::exists(controller->outputDirectory() / ".stop"));
  }
}

TEST_F(TrainingControllerTest, CheckpointRequestsAnswerOnce) {
  controller->requestCheckpoint();
  // Asking consumes the request, so one request gives one checkpoint however often the loop asks.
  EXPECT_TRUE(controller->shouldCheckpoint());
  EXPECT_FALSE(controller->shouldCheckpoint());
  writeText(root / ".checkpoint", "");
  ::testing::internal::CaptureStdout();
  // For the file the answer deletes the marker, which is why the second question is false and the
  // message appears once.
  EXPECT_TRUE(controller->shouldCheckpoint());
  EXPECT_FALSE(controller->shouldCheckpoint());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "📸 Checkpoint requested via .checkpoint file\n");
  EXPECT_FALSE(fs::exists(root / ".checkpoint"));
}

TEST_F(TrainingControllerTest, StopAndForceStop) {
  controller->forceStop();
  EXPECT_TRUE(controller->shouldForceStop());
  EXPECT_TRUE(controller->shouldStop());
  // A forced stop sets flags only. This is checked before the second controller writes .stop into
  // the same folder.
  EXPECT_FALSE(fs::exists(root / ".stop"));
  TrainingController other(root);
  other.requestStop();
  // An ordinary stop does not imply a forced one, whereas forceStop() above answers true to both
  // questions.
  EXPECT_TRUE(other.shouldStop());
  EXPECT_FALSE(other.shouldForceStop());
  EXPECT_TRUE(fs::exists(root / ".stop"));
}

TEST_F(TrainingControllerTest, FinishTellsEveryStatusBeforeAnyFinishAndClearsMarkers) {
  auto second = std::make_shared<RecordingObserver>();
  controller->addObserver(second);
  std::vector<std::string> order;
  // Several instances write to one shared list, since separate recordings could not show the order
  // between observers.
  struct Ordered : TrainingObserver {
    std::vector<std::string>* order;
    std::string name;
    void trainingStatusChanged(TrainingStatus s) override { order->push_back(name + " " + rawValue(s)); }
    void trainingFinished(bool, const std::string& m) override { order->push_back(name + " " + m); }
  };
  auto a = std::make_shared<Ordered>();
  a->order = &order;
  a->name = "a";
  auto b = std::make_shared<Ordered>();
  b->order = &order;
  b->name = "b";
  controller->addObserver(a);
  controller->addObserver(b);
  for (const char* f : {".pause", ".stop", ".checkpoint"}) writeText(root / f, "");
  // False leads to the status failed, and the message is passed on unchanged.
  controller->notifyFinished(false, "boom");
  EXPECT_EQ(controller->status(), TrainingStatus::failed);
  // Two rounds over the observers. A single round would give "a failed", "a boom", "b failed", "b
  // boom".
  EXPECT_EQ(order, (std::vector<std::string>{"a failed", "b failed", "a boom", "b boom"}));
  EXPECT_EQ(second->lines(), (std::vector<std::string>{"status failed", "finished no boom"}));
  EXPECT_FALSE(fs::exists(root / ".pause"));
  EXPECT_FALSE(fs::exists(root / ".stop"));
  // Finishing clears the pause and stop markers but leaves a checkpoint request in place.
  EXPECT_TRUE(fs::exists(root / ".checkpoint"));
}

TEST_F(TrainingControllerTest, ReleasedObserversAreSkippedAndTwiceAddedOnesCalledTwice) {
  // SetUp has already added this observer. Registrations are not merged, so each notice reaches it
  // twice.
  controller->addObserver(observer);
  {
    // The test's own reference ends with the block, before any notice is sent.
    auto gone = std::make_shared<RecordingObserver>();
    controller->addObserver(gone);
  }
  controller->notifyStepCompleted(3, 10, 0.5f);
  EXPECT_EQ(observer->lines(), (std::vector<std::string>{"step 3/10", "step 3/10"}));
  // One removal takes out both registrations; the status change that follows adds no line, and the
  // count stays 2.
  controller->removeObserver(observer);
  controller->setStatus(TrainingStatus::running);
  EXPECT_EQ(observer->lines().size(), 2u);
}

TEST_F(TrainingControllerTest, CleanupNamesWhatItRemoved) {
  ::testing::internal::CaptureStdout();
  // Nothing to remove yet, so nothing is printed; the expected output begins with the second call.
  TrainingController::cleanupControlFiles(root);
  writeText(root / ".stop", "");
  writeText(root / ".checkpoint", "");
  TrainingController::cleanupControlFiles(root);
  writeText(root / ".pause", "");
  writeText(root / ".stop", "");
  TrainingController::cleanupControlFiles(root);
  // Files are named in the fixed order .pause, .stop. The .checkpoint file is neither named nor
  // deleted.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "🧹 Cleaned up control files from previous run: .stop\n"
            "🧹 Cleaned up control files from previous run: .pause, .stop\n");
  EXPECT_TRUE(fs::exists(root / ".checkpoint"));
}

}  // namespace
}  // namespace flux2::testing
