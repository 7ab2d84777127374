/*
 * Checks the figures a process reports about itself against 64 MiB it has just touched and its own
 * getpid().
 */
#include "Platform/System/ProcessInfo.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <memory>

namespace {

TEST(ProcessInfo, ResidentMemoryGrowsWithTouchedPages) {
  const auto before = platform::processMemory();
  ASSERT_GT(before.footprint, 0u);
  EXPECT_GE(before.peak, before.footprint);

  constexpr size_t size = 64u << 20;
  auto block = std::make_unique<char[]>(size);
  // Untouched pages need not be resident, so the whole block is written. Asking for half the
  // growth leaves 32 MiB for memory given back meanwhile.
  std::memset(block.get(), 1, size);
  const auto after = platform::processMemory();
  EXPECT_GE(after.footprint, before.footprint + size / 2);
  EXPECT_GE(after.peak, after.footprint);
  EXPECT_EQ(block[size - 1], 1);
}

TEST(ProcessInfo, MachineFigures) {
  EXPECT_GE(platform::physicalMemoryBytes(), platform::processMemory().footprint);
  EXPECT_EQ(platform::processId(), static_cast<int>(getpid()));
}

}  // namespace
