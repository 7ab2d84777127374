#pragma once
// One decoding step taken apart, from the array library's anatomy (Tensor/Anatomy.h) recorded over
// several steps: the step's time is its kernels' work (the nodes' computations less the waits for
// other threads inside them) and the fixed cost of the step beside it (building the graph outside
// eval(), ordering and dispatching the nodes inside it, the waits between the threads of each
// parallel region). The kernels' work is set beside the time to read the step's bytes at the read
// rate of the same run.
#include <cstdio>
#include <functional>

#include "Common/BenchClock.h"
#include "Tensor/Anatomy.h"

namespace bench {

struct StepAnatomy {
  double stepSeconds = 0;
  tensor::anatomy::Totals perRun;  // the recorded totals, not yet divided by the steps
  int steps = 0;
};

// Runs `step` `steps` times after a warm-up with the anatomy recorded.
inline StepAnatomy recordSteps(const std::function<void()>& step, int steps = 20) {
  step();
  const auto before = tensor::anatomy::totals();
  tensor::anatomy::record(true);
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < steps; ++i) step();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  tensor::anatomy::record(false);
  return {seconds / steps, tensor::anatomy::totals() - before, steps};
}

// Prints the step taken apart, `bytes` of it at `bandwidth` (bytes/s) the read it cannot go below.
inline void printStepAnatomy(const char* what, const StepAnatomy& a, double bytes, double bandwidth) {
  const double n = a.steps, ms = 1e3 / n;
  const auto& t = a.perRun;
  const double step = a.stepSeconds * 1e3;
  const double waits = t.regionWaitSeconds * ms;
  const double kernels = t.nodeSeconds * ms - waits;
  const double outside = step - t.evalSeconds * ms, beside = (t.evalSeconds - t.nodeSeconds) * ms;
  const double fixed = outside + beside + waits;
  const double read = bytes / bandwidth * 1e3;
  std::printf(
      "  %s taken apart (%d recorded steps): %.2f ms = kernels %.2f ms (products %.2f, attention %.2f, other "
      "nodes %.2f, less the waits; its bytes at the read rate %.2f ms, the kernels beyond it %.2f ms; x rounded "
      "to int8 %.2f ms) + fixed cost %.2f ms, %.2f of the step (graph building outside eval %.2f ms, ordering "
      "and dispatch inside it %.2f ms, waits between the threads of a region %.2f ms)\n",
      what, a.steps, step, kernels, t.productSeconds * ms, t.attentionSeconds * ms,
      (t.nodeSeconds - t.productSeconds - t.attentionSeconds) * ms, read, kernels - read, t.roundingSeconds * ms,
      fixed, fixed / step, outside, beside, waits);
  std::printf(
      "  per step: %.0f evals, %.0f nodes (fixed cost %.1f us a node), %.0f parallel regions (%.0f woke sleeping "
      "threads), %.0f allocations (%.2f ms), %.0f page faults\n",
      t.evals / n, t.nodes / n, t.nodes > 0 ? fixed * 1e3 / (t.nodes / n) : 0.0, t.regions / n, t.wakeRegions / n,
      t.allocations / n, t.allocationSeconds * ms, t.pageFaults / n);
}

}  // namespace bench
