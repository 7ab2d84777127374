/*
 * Process-wide event counts and accumulated times, held in one static set of atomics that any
 * thread may add to without a lock. add and addNanoseconds accumulate, totals copies the sums into
 * a plain Totals, and subtracting an earlier Totals from a later one gives what happened in
 * between. Nothing here resets the sums, and add does not look at the recording flag, so callers
 * test recording() first if they want to skip the work.
 */
#include "Tensor/Anatomy.h"

#include <sys/resource.h>

#include <atomic>
#include <chrono>

namespace tensor::anatomy {

namespace {

// The int values of Count and Time index arrays of these lengths; an enumerator added without
// raising them would index past the end.
constexpr int kCounts = 5, kTimes = 7;

struct Counters {
  std::atomic<bool> on{false};
  std::atomic<int64_t> counts[kCounts]{};
  std::atomic<int64_t> nanoseconds[kTimes]{};
};

Counters& counters() {
  static Counters c;
  return c;
}

}  // namespace

Totals Totals::operator-(const Totals& e) const {
  Totals d;
  d.evals = evals - e.evals;
  d.nodes = nodes - e.nodes;
  d.regions = regions - e.regions;
  d.wakeRegions = wakeRegions - e.wakeRegions;
  d.allocations = allocations - e.allocations;
  d.pageFaults = pageFaults - e.pageFaults;
  d.evalSeconds = evalSeconds - e.evalSeconds;
  d.nodeSeconds = nodeSeconds - e.nodeSeconds;
  d.productSeconds = productSeconds - e.productSeconds;
  d.attentionSeconds = attentionSeconds - e.attentionSeconds;
  d.regionWaitSeconds = regionWaitSeconds - e.regionWaitSeconds;
  d.roundingSeconds = roundingSeconds - e.roundingSeconds;
  d.allocationSeconds = allocationSeconds - e.allocationSeconds;
  return d;
}

void record(bool on) { counters().on.store(on, std::memory_order_relaxed); }

bool recording() { return counters().on.load(std::memory_order_relaxed); }

// Each sum is loaded on its own, so while other threads are adding, the values need not belong to
// one instant.
Totals totals() {
  const Counters& c = counters();
  auto count = [&](detail::Count k) { return c.counts[int(k)].load(std::memory_order_relaxed); };
  // Stored nanoseconds become seconds here: 2500000 gives 0.0025.
  auto seconds = [&](detail::Time k) { return 1e-9 * double(c.nanoseconds[int(k)].load(std::memory_order_relaxed)); };
  using detail::Count;
  using detail::Time;
  Totals t;
  t.evals = count(Count::Evals);
  t.nodes = count(Count::Nodes);
  t.regions = count(Count::Regions);
  t.wakeRegions = count(Count::WakeRegions);
  t.allocations = count(Count::Allocations);
  // Page faults come from the kernel for the whole process, counted whether recording is on or
  // not.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  t.pageFaults = u.ru_minflt + u.ru_majflt;
  t.evalSeconds = seconds(Time::Eval);
  t.nodeSeconds = seconds(Time::Node);
  t.productSeconds = seconds(Time::Product);
  t.attentionSeconds = seconds(Time::Attention);
  t.regionWaitSeconds = seconds(Time::RegionWait);
  t.roundingSeconds = seconds(Time::Rounding);
  t.allocationSeconds = seconds(Time::Allocation);
  return t;
}

namespace detail {

void add(Count c, int64_t n) { counters().counts[int(c)].fetch_add(n, std::memory_order_relaxed); }

void addNanoseconds(Time t, int64_t ns) { counters().nanoseconds[int(t)].fetch_add(ns, std::memory_order_relaxed); }

// The steady clock never runs backwards; its epoch is arbitrary, so only differences between two
// calls mean anything.
int64_t now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace detail

}  // namespace tensor::anatomy
