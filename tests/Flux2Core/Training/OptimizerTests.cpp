/*
 * Checks the AdamW and Lion optimizers against the same formulas worked in double precision, and
 * checks that their state survives a save and restore. A two-parameter module gets fixed
 * gradients, so each update can be recomputed by hand. Saved state is a map of arrays with
 * counters under underscore keys and entries numbered state_0, state_1 and so on. Restoring checks
 * that the map is complete, while a mismatch with the model shows up at the next update.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "Flux2Core/Training/Optimizer/ResumableAdamW.h"
#include "Flux2Core/Training/Optimizer/ResumableLion.h"
#include "Flux2Core/Training/Optimizer/ResumableOptimizerErrors.h"
#include "Tensor/IO.h"
#include "Tensor/Tensor.h"

namespace flux2 {
namespace {

using tensor::Array;

// A module with two parameters, one of them frozen.
struct Tiny : tensor::nn::Module {
  Array w = Array::fromVector<float>({0.5f, -1.0f, 2.0f}, {3});
  Array b = Array::fromVector<float>({0.25f}, {1});
  // The registered names are the keys by which gradients and updates find the parameters.
  Tiny() {
    registerParameter("w", w);
    registerParameter("b", b);
  }
};

// The signs change between steps and one entry is zero, so momentum matters. For the third entry,
// Lion's average after step 0 is 0.0003, and in step 1 its blend is 0.9 · 0.0003 > 0: the weight
// moves although its gradient is zero.
const std::vector<std::vector<float>> kGradients = {{0.1f, -0.2f, 0.3f}, {-0.05f, 0.4f, 0.0f}, {0.2f, 0.2f, -0.3f}};

// Has no entry for "b", which is why that parameter must stay unchanged. The step must be below 3,
// the number of rows.
tensor::nn::Parameters gradients(size_t step) { return {{"w", Array::fromVector<float>(kGradients[step], {3})}}; }

// The trainer's hyper-parameters, with a larger rate so that the steps are visible.
constexpr float kLr = 0.01f, kB1 = 0.9f, kB2 = 0.999f, kEps = 1e-8f, kWd = 1e-4f;

TEST(ResumableAdamW, StepsMatchHandComputedUpdates) {
  Tiny model;
  // The last argument turns bias correction off. The first step is then larger than the rate: for
  // g = 0.1, m = 0.01 and √v ≈ 0.00316, so the weight moves by about 0.0316 instead of 0.01.
  ResumableAdamW optimizer(kLr, {kB1, kB2}, kEps, kWd, false);
  std::vector<double> p = {0.5, -1.0, 2.0}, m(3, 0.0), v(3, 0.0);
  for (size_t step = 0; step < 2; ++step) {
    optimizer.update(model, gradients(step));
    for (size_t i = 0; i < 3; ++i) {
      const double g = kGradients[step][i];
      // Weight decay shrinks the weight directly, before the gradient step, and never enters the
      // moments.
      p[i] *= 1.0 - double(kLr) * kWd;
      m[i] = kB1 * m[i] + (1 - kB1) * g;
      v[i] = kB2 * v[i] + (1 - kB2) * g * g;
      p[i] -= kLr * m[i] / (std::sqrt(v[i]) + kEps);
    }
    const auto w = model.w.toVector<float>();
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(w[i], p[i], 1e-6) << step << " " << i;
  }
  EXPECT_EQ(model.b.toVector<float>()[0], 0.25f);  // no gradient, no update
  EXPECT_EQ(optimizer.step(), 2);                  // one per updated array
}

TEST(ResumableAdamW, BiasCorrectionDividesByTheMomentsWarmUp) {
  Tiny model;
  // Weight decay is zero here so that the corrected step is the whole change.
  ResumableAdamW optimizer(kLr, {kB1, kB2}, kEps, 0.0f, true);
  optimizer.update(model, gradients(0));
  // First corrected step: m̂ = g, v̂ = g², so every entry moves by lr · sign(g).
  const auto w = model.w.toVector<float>();
  // For g = 0.1 the moments are 0.01 and 0.00001; divided by 1 - 0.9 and 1 - 0.999 they give 0.1
  // and 0.01, and 0.1 / √0.01 = 1, a step of exactly the rate.
  EXPECT_NEAR(w[0], 0.5 - kLr, 1e-6);
  EXPECT_NEAR(w[1], -1.0 + kLr, 1e-6);
  EXPECT_NEAR(w[2], 2.0 - kLr, 1e-6);
}

TEST(ResumableLion, StepsMatchHandComputedUpdates) {
  Tiny model;
  ResumableLion optimizer(kLr, {kB1, kB2}, kWd);
  std::vector<double> p = {0.5, -1.0, 2.0}, m(3, 0.0);
  for (size_t step = 0; step < 3; ++step) {
    optimizer.update(model, gradients(step));
    for (size_t i = 0; i < 3; ++i) {
      const double g = kGradients[step][i];
      // The blend must use the average from before this step, so it is computed ahead of the line
      // that overwrites m.
      const double c = kB1 * m[i] + (1 - kB1) * g;
      m[i] = kB2 * m[i] + (1 - kB2) * g;
      // Only the blend's sign counts, so an entry moves by the full rate or, at exactly zero, not
      // at all.
      p[i] = p[i] * (1.0 - double(kLr) * kWd) - kLr * ((c > 0) - (c < 0));
    }
    const auto w = model.w.toVector<float>();
    for (size_t i = 0; i < 3; ++i) EXPECT_NEAR(w[i], p[i], 1e-6) << step << " " << i;
  }
}

// Raw bytes make the comparison exact, where a float tolerance would hide small drift after a
// resume.
std::vector<uint8_t> bytesOf(const Array& a) {
  const auto* data = static_cast<const uint8_t*>(a.rawData());
  return {data, data + a.nbytes()};
}

// Two updates, a save through a file, a fresh optimizer restored from it: the third update of
// both gives the same bits as one uninterrupted optimizer.
template <class Make>
void expectResumeIsExact(Make make, size_t countPerParameter) {
  // The process id keeps test processes running at the same time from overwriting each other's
  // file.
  const auto file = std::filesystem::temp_directory_path() / ("opt-" + std::to_string(::getpid()) + ".safetensors");
  Tiny uninterrupted, resumed;
  auto first = make();
  for (size_t step = 0; step < 2; ++step) first->update(uninterrupted, gradients(step));
  const auto saved = first->saveState();
  // One leading entry plus the moments of "w": 1 + 2 = 3 for AdamW, 1 + 1 = 2 for Lion. "b" adds
  // none because it never had a gradient.
  EXPECT_EQ(saved.at("_count").template item<int32_t>(), int32_t(1 + countPerParameter));
  EXPECT_EQ(saved.at("_step").template item<int32_t>(), 2);
  tensor::io::saveSafetensors(file.string(), saved);

  // Copies the weights after two updates; this must come before the third update changes the
  // uninterrupted model.
  resumed.update({{"w", uninterrupted.w}});
  auto second = make();
  second->restoreState(tensor::io::loadSafetensors(file.string()).arrays);
  EXPECT_EQ(second->step(), 2);
  first->update(uninterrupted, gradients(2));
  second->update(resumed, gradients(2));
  EXPECT_EQ(bytesOf(resumed.w), bytesOf(uninterrupted.w));
  // Equal weights alone could hide a difference in the moments that would surface later, so the
  // states are compared as well.
  const auto a = first->saveState(), b = second->saveState();
  ASSERT_EQ(a.size(), b.size());
  for (const auto& [key, array] : a) EXPECT_EQ(bytesOf(b.at(key)), bytesOf(array)) << key;
  std::filesystem::remove(file);
}

TEST(ResumableOptimizers, StateRestoresBitForBit) {
  expectResumeIsExact([] { return std::make_unique<ResumableAdamW>(kLr, std::pair{kB1, kB2}, kEps, kWd, false); }, 2);
  expectResumeIsExact([] { return std::make_unique<ResumableLion>(kLr, std::pair{kB1, kB2}, kWd); }, 1);
}

TEST(ResumableOptimizers, FreshStateHoldsOnlyTheCounters) {
  ResumableLion lion(kLr, {kB1, kB2}, kWd);
  const auto state = lion.saveState();
  EXPECT_EQ(state.at("_count").item<int32_t>(), 1);
  // This key marks a Lion state; AdamW writes no such key, as checked below.
  EXPECT_EQ(state.at("_optimizer").item<int32_t>(), 1);
  EXPECT_EQ(state.count("state_1"), 0u);
  ResumableAdamW adam(kLr, {kB1, kB2}, kEps, kWd, false);
  EXPECT_EQ(adam.saveState().count("_optimizer"), 0u);
}

// Wraps v in a one-element int32 array, the form of the counters; the value need not be 1.
Array one(int32_t v) { return Array::fromVector<int32_t>({v}, {1}, tensor::int32); }

TEST(ResumableOptimizers, RestoreRefusesIncompleteMaps) {
  struct Case {
    std::map<std::string, Array> state;
    std::string adamMessage;
    // The step is taken over before the remaining keys are checked, so a refused restore can still
    // have changed it: the second case fails on _count yet leaves 7.
    int64_t stepAfter;
  };
  const Case cases[] = {
      {{}, "Invalid optimizer state format: Missing _count key", 0},
      {{{"_step", one(7)}}, "Invalid optimizer state format: Missing _count key", 7},
      {{{"_step", one(3)}, {"_count", one(3)}, {"state_0", one(1)}, {"state_1", one(0)}},
       "Invalid optimizer state format: Missing state_2 key",
       3},
  };
  for (const Case& c : cases) {
    ResumableAdamW adam(kLr, {kB1, kB2}, kEps, kWd, false);
    try {
      adam.restoreState(c.state);
      ADD_FAILURE() << c.adamMessage;
    } catch (const Flux2Error& e) {
      EXPECT_EQ(e.what(), c.adamMessage);
      EXPECT_EQ(e.kind(), Flux2Error::Kind::invalidStateFormat);
    }
    EXPECT_EQ(adam.step(), c.stepAfter);
    ResumableLion lion(kLr, {kB1, kB2}, kWd);
    try {
      lion.restoreState(c.state);
      ADD_FAILURE() << c.adamMessage;
    } catch (const Flux2Error& e) {
      EXPECT_EQ(e.kind(), Flux2Error::Kind::lionInvalidStateFormat);
      // A result of 0 from rfind with start 0 means the text begins with this prefix; the missing
      // key that follows differs by case.
      EXPECT_EQ(std::string(e.what()).rfind("Invalid Lion optimizer state format: Missing ", 0), 0u) << e.what();
    }
  }
}

TEST(ResumableOptimizers, RestoredMomentsMustFitTheParameters) {
  Tiny model;
  ResumableAdamW adam(kLr, {kB1, kB2}, kEps, kWd, false);
  // Moments of two parameters, gradients for one.
  adam.restoreState({{"_count", one(5)},
                     {"state_0", one(1)},
                     {"state_1", tensor::zeros({3})},
                     {"state_2", tensor::zeros({3})},
                     {"state_3", tensor::zeros({1})},
                     {"state_4", tensor::zeros({1})}});
  // The restore above succeeds because it sees no model. One parameter with a gradient needs 1 · 2
  // = 2 moment arrays, but four were restored, so the update must refuse.
  try {
    adam.update(model, gradients(0));
    ADD_FAILURE();
  } catch (const Flux2Error& e) {
    EXPECT_EQ(e.kind(), Flux2Error::Kind::stateMismatch);
    EXPECT_STREQ(e.what(), "Optimizer state mismatch: expected 2 arrays, got 4");
  }
}

}  // namespace
}  // namespace flux2
