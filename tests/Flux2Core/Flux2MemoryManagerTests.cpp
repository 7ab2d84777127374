/*
 * Checks memory estimates and go/no-go decisions for an image pipeline against fixed amounts of
 * memory. Passing the total memory as an argument makes the results independent of the machine
 * running the tests. The phase checks compare a need with what remains after a reserve, and return
 * a result holding a kind and a message. Most cases sit at or near a threshold, so a shifted limit
 * shows up.
 */
#include <gtest/gtest.h>

#include "Flux2Core/Utils/Flux2MemoryManager.h"

using flux2::Flux2MemoryManager;
using flux2::Flux2QuantizationConfig;
using flux2::MemoryCheckResult;
using flux2::MistralQuantization;
using flux2::TransformerQuantization;

namespace {
constexpr uint64_t GiB = 1ull << 30;
const Flux2MemoryManager& manager() { return Flux2MemoryManager::shared(); }
}  // namespace

// 8 GiB is held back and the rest counted in whole units: 16 GiB leaves 8. Below the reserve the
// answer is 0, where an unsigned subtraction would wrap to a huge number.
TEST(Flux2MemoryManagerTest, Available) {
  EXPECT_EQ(Flux2MemoryManager::estimatedAvailableMemoryGB(16 * GiB), 8);
  EXPECT_EQ(Flux2MemoryManager::estimatedAvailableMemoryGB(4 * GiB), 0);
  EXPECT_EQ(Flux2MemoryManager::estimatedAvailableMemoryGB(8 * GiB - 1), 0);
}

TEST(Flux2MemoryManagerTest, TextEncodingPhase) {
  auto r = manager().checkTextEncodingPhase({MistralQuantization::mlx4bit, TransformerQuantization::int4}, 16 * GiB);
  EXPECT_EQ(r.kind(), MemoryCheckResult::Kind::insufficientMemory);
  EXPECT_EQ(r.required(), 15);
  EXPECT_EQ(r.available(), 8);
  EXPECT_EQ(
      r.message(),
      "Insufficient memory: need ~15GB, have ~8GB. Use a lower text encoder quantization (4-bit instead of 8-bit)");
  // 34 GiB leaves 26 after the reserve, enough for this configuration's encoder.
  EXPECT_TRUE(manager().checkTextEncodingPhase(Flux2QuantizationConfig::balanced, 34 * GiB).isOk());
}

TEST(Flux2MemoryManagerTest, ImageGenerationPhase) {
  struct Row {
    TransformerQuantization q;
    bool ok;
  };
  for (auto r : {Row{TransformerQuantization::int4, true}, Row{TransformerQuantization::mxfp4, true},
                 Row{TransformerQuantization::nvfp4, true}, Row{TransformerQuantization::qint8, false}}) {
    // 32 GiB leaves 24, enough for the three 4-bit transformer formats but not for qint8.
    auto result = manager().checkImageGenerationPhase({MistralQuantization::mlx4bit, r.q}, 32 * GiB);
    EXPECT_EQ(result.isOk(), r.ok) << r.q.rawValue();
    if (!r.ok) {
      EXPECT_EQ(result.text(), "Use qint8 transformer quantization or reduce image size");
    }
  }
}

TEST(Flux2MemoryManagerTest, ImageSizeAndResults) {
  // 2048 by 2048 is the largest area accepted here, and one more row already brings the warning.
  EXPECT_TRUE(manager().checkImageSize(2048, 2048).isOk());
  auto big = manager().checkImageSize(2048, 2049);
  EXPECT_FALSE(big.isOk());
  EXPECT_EQ(big.message(), "Warning: Large image size may cause memory pressure");
  // The product is 2 to the power 80, which wraps to 0 in 64 bits and would pass as a tiny image,
  // so the check has to withstand overflow.
  EXPECT_FALSE(manager().checkImageSize(int64_t(1) << 40, int64_t(1) << 40).isOk());
  EXPECT_EQ(MemoryCheckResult::ok().message(), "Memory check passed");
}

TEST(Flux2MemoryManagerTest, CanRunAndRecommendation) {
  Flux2QuantizationConfig c{MistralQuantization::mlx8bit, TransformerQuantization::qint8};
  // canRun takes total memory, and its limit is inclusive: this pair is refused at 47 GiB and
  // accepted at 48.
  EXPECT_FALSE(manager().canRun(c, 47 * GiB));
  EXPECT_TRUE(manager().canRun(c, 48 * GiB));
  EXPECT_FALSE(manager().canRun(Flux2QuantizationConfig::highQuality, 64 * GiB));
  EXPECT_TRUE(manager().canRun({MistralQuantization::bf16, TransformerQuantization::int4}, 64 * GiB));
  EXPECT_FALSE(manager().canRun(Flux2QuantizationConfig::ultraMinimal, 7 * GiB));
  EXPECT_EQ(manager().recommendedConfig(40 * GiB), Flux2QuantizationConfig::memoryEfficient);
  EXPECT_EQ(manager().optimalBatchSize(1024, 1024, c), 1);
}
