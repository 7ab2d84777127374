/*
 * Runs the memory helpers for their effect on the tensor library's cache limit and for the exact
 * lines they log. That limit and the log mode are global, so the fixture saves the limit, turns on
 * debug logging and restores both afterwards. RAM sizes are passed in, which makes the results
 * independent of the machine.
 */
#include <gtest/gtest.h>

#include "Flux2Core/Configuration/MemoryConfig.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "Flux2Core/Utils/Flux2MemoryManager.h"
#include "Tensor/Memory.h"

using flux2::Flux2Debug;
using flux2::Flux2MemoryManager;
using flux2::MemoryConfig;
using Profile = MemoryConfig::CacheProfile;

namespace {

constexpr uint64_t GiB = 1ull << 30;

class MemoryActionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    previousLimit = tensor::memory::cacheLimit();
    Flux2Debug::enableDebugMode();
  }
  void TearDown() override {
    tensor::memory::setCacheLimit(previousLimit);
    Flux2Debug::setNormalMode();
  }
  // Returns the captured stdout of one call, so that a limit can be checked right after the line
  // that reports it.
  static std::string logged(const std::function<void()>& body) {
    testing::internal::CaptureStdout();
    body();
    return testing::internal::GetCapturedStdout();
  }
  size_t previousLimit = 0;
};

}  // namespace

TEST_F(MemoryActionTest, ApplyLimitsAndLines) {
  EXPECT_EQ(logged([] { MemoryConfig::applyCacheLimit(int64_t(300) << 20); }), "[Flux2] GPU cache limit: 300 MB\n");
  EXPECT_EQ(tensor::memory::cacheLimit(), size_t(300) << 20);
  EXPECT_EQ(logged([] { MemoryConfig::applyCacheLimit(Profile(Profile::conservative), 16 * GiB); }),
            "[Flux2] GPU cache limit: 512 MB (conservative profile)\n");
  EXPECT_EQ(tensor::memory::cacheLimit(), size_t(512) << 20);
  // An unlimited profile logs its line but sets nothing, so the 512 MB of the call before must
  // still be in force; the order of these calls matters.
  EXPECT_EQ(logged([] { MemoryConfig::applyCacheLimit(Profile(Profile::automatic), 128 * GiB); }),
            "[Flux2] GPU cache: unlimited (auto profile)\n");
  EXPECT_EQ(tensor::memory::cacheLimit(), size_t(512) << 20);  // left alone
  EXPECT_EQ(logged([] { MemoryConfig::applyDynamicCacheLimit(128 * GiB); }),
            "[Flux2] GPU cache: unlimited (128 GB RAM)\n");
  EXPECT_EQ(logged([] { MemoryConfig::applyDynamicCacheLimit(16 * GiB); }),
            "[Flux2] GPU cache limit: 491 MB (dynamic, 16 GB RAM)\n");
  // This is 3% of 16 GiB, cut to whole bytes; divided by 2^20 it is 491.5, which the log cuts to
  // 491.
  EXPECT_EQ(tensor::memory::cacheLimit(), 515396075u);
  EXPECT_EQ(logged([] { MemoryConfig::logMemoryState("load", 16 * GiB); }),
            "[Flux2] [load] System: 16 GB RAM, recommended cache: 491 MB\n");
  EXPECT_EQ(logged([] { MemoryConfig::logMemoryState("", 128 * GiB); }),
            "[Flux2] System: 128 GB RAM, recommended cache: unlimited\n");
}

TEST_F(MemoryActionTest, SummaryAndCleanup) {
  // The measured amounts vary from run to run, so only the fixed text around them is compared.
  std::string summary = Flux2MemoryManager::shared().memorySummary(16 * GiB);
  EXPECT_EQ(summary.rfind("Memory Usage:\n  Metal GPU \u2014 active: ", 0), 0u) << summary;
  EXPECT_NE(summary.find(" MB, cache: "), std::string::npos);
  EXPECT_NE(summary.find("\n  Process Resident: "), std::string::npos) << summary;
  // The expected ending is exactly 20 characters long.
  EXPECT_EQ(summary.substr(summary.size() - 20), " | System RAM: 16 GB");
  EXPECT_EQ(logged([] { Flux2MemoryManager::shared().fullCleanup(); }),
            "[Flux2] GPU cache cleared\n[Flux2] Full memory cleanup performed\n");
  // Nothing may be allocated between the cleanup and this check, or the cache could fill again.
  EXPECT_EQ(tensor::memory::cacheMemory(), 0u);
}
