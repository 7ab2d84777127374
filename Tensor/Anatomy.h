#pragma once
// Where the time of a stretch of work went besides its kernels: how many graphs were evaluated and
// nodes computed, how long the nodes' computations took (products and attention apart), how long
// the owner of each parallel region waited for the other threads, how long x was rounded to int8
// before integer products, and the allocations and page faults on the way. A benchmark turns the
// difference of two readings into one decoding step taken apart: what the step costs beyond its
// kernels is the step's time less the nodes'.
//
// Off unless switched on (a relaxed load per node and per region when off), process-wide, and
// counted from the calling threads of eval() and of parallel regions only.
#include <cstdint>

namespace tensor::anatomy {

struct Totals {
  int64_t evals = 0;        // calls of eval()
  int64_t nodes = 0;        // nodes computed
  int64_t regions = 0;      // parallel regions run on the pool's threads
  int64_t wakeRegions = 0;  // of them, regions that had to wake sleeping workers
  int64_t allocations = 0;  // buffers the allocator handed out (its cache's included)
  int64_t pageFaults = 0;   // the process's minor and major page faults
  double evalSeconds = 0;        // inside eval(): ordering the graph and computing its nodes
  double nodeSeconds = 0;        // inside the nodes' computations
  double productSeconds = 0;     // of which matrix products (their fused norms and residuals included)
  double attentionSeconds = 0;   // of which attention
  double regionWaitSeconds = 0;  // owners of parallel regions waiting for the other threads' chunks
  double roundingSeconds = 0;    // x rounded to int8 for integer products (inside products)
  double allocationSeconds = 0;  // inside the allocator

  Totals operator-(const Totals& earlier) const;
};

// Switches counting on or off; the totals are kept.
void record(bool on);
bool recording();
Totals totals();

namespace detail {
// The counters, for the evaluation, the pool, the allocator and the kernels.
enum class Count { Evals, Nodes, Regions, WakeRegions, Allocations };
enum class Time { Eval, Node, Product, Attention, RegionWait, Rounding, Allocation };
void add(Count c, int64_t n = 1);
void addNanoseconds(Time t, int64_t ns);
int64_t now();  // nanoseconds of a steady clock

// Adds the time from its construction to its end when `on` (by default: when recording at its start).
class Timer {
 public:
  explicit Timer(Time t, bool on = recording()) : time_(t), start_(on ? now() : -1) {}
  ~Timer() { stop(); }
  // Ends the timed stretch before the end of the scope.
  void stop() {
    if (start_ >= 0) addNanoseconds(time_, now() - start_);
    start_ = -1;
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

 private:
  Time time_;
  int64_t start_;
};
}  // namespace detail

}  // namespace tensor::anatomy
