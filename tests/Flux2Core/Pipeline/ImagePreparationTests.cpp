/*
 * Follows reference images from sizing to paste-back. The settings and the first image fix a
 * canvas whose sides are multiples of 32, prepare() fits the references and, when only part of the
 * picture is to be replaced, returns a composition plan, and composite() uses that plan to put the
 * generated canvas back into the original. The rounding, clamping and settings rules that these
 * steps rest on are checked separately with plain numbers.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "Flux2Core/Pipeline/ImagePreparation.h"
#include "Flux2Core/Utils/Flux2Error.h"

namespace flux2 {
namespace {

using platform::RgbImage;
using Size = ImagePreparation::Size;

RgbImage solid(int w, int h, uint8_t r = 200, uint8_t g = 100, uint8_t b = 50) {
  RgbImage image(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = image.pixel(x, y);
      p[0] = r, p[1] = g, p[2] = b;
    }
  return image;
}

// Expects a Flux2Error of the given kind whose payload is the given text.
template <class F>
void expectError(F&& f, Flux2Error::Kind kind, const std::string& text) {
  // ADD_FAILURE records a failure without throwing, so a call that raises nothing is reported here
  // and the test goes on. An exception of another type is not caught and ends the test.
  try {
    f();
    ADD_FAILURE() << "no error, expected " << text;
  } catch (const Flux2Error& e) {
    EXPECT_EQ(e.kind(), kind);
    EXPECT_EQ(e.detail(), text);
  }
}

TEST(ImagePreparation, GenerationSizesFillTheBudgetAtTheContextAspect) {
  struct Case {
    int w, h;
    ImageSizingFavor favor;
    double scale, megapixels;
    Size expected;
  };
  // For 1600x900 and one megapixel the ideal sides are 1333.3 and 750, which snap up to 1344x768 =
  // 1,032,192 pixels. That is over 1,000,000, so the expected size is a step of 32 lower on both
  // sides: 1312x736 = 965,632. A scale of 0.5 is not the same as a quarter of the budget: the
  // first gives 512x512, the second 480x480.
  const Case cases[] = {
      {1024, 1024, ImageSizingFavor::original, 1.0, 1.0, {992, 992}},  // snapped up to 1024², then back under
      {1600, 900, ImageSizingFavor::original, 1.0, 1.0, {1312, 736}},
      {1024, 1024, ImageSizingFavor::horizontal, 1.0, 1.0, {1120, 864}},
      {1024, 1024, ImageSizingFavor::vertical, 1.0, 1.0, {864, 1120}},
      {1024, 1024, ImageSizingFavor::original, 0.5, 1.0, {512, 512}},
      {1024, 1024, ImageSizingFavor::original, 1.0, 10.0, {1984, 1984}},  // budget 4.0
      {1024, 1024, ImageSizingFavor::original, 1.0, 0.1, {480, 480}},     // budget 0.25
  };
  for (const Case& c : cases) {
    ImagePreparationSettings s;
    s.sizingFavor = c.favor;
    s.preparationScale = c.scale;
    s.megapixelBudget = c.megapixels;
    EXPECT_EQ(ImagePreparation::generationSize(solid(c.w, c.h), s), c.expected) << c.w << "x" << c.h;
  }
  // Budgets are held between 0.25 and 4 megapixels, at 1,000,000 pixels each, and an infinite one
  // falls back to 1.
  EXPECT_EQ(ImagePreparation::conditioningPixelBudget(10), 4000000);
  EXPECT_EQ(ImagePreparation::conditioningPixelBudget(0.1), 250000);
  EXPECT_EQ(ImagePreparation::conditioningPixelBudget(std::numeric_limits<double>::infinity()), 1000000);
  // This helper stops after snapping up, so its result may exceed the budget; generationSize gives
  // 1312x736 for the same aspect.
  EXPECT_EQ(ImagePreparation::budgetFilledSize(1600.0 / 900.0, {}), (Size{1344, 768}));
}

TEST(ImagePreparation, RoundingHelpers) {
  // Snapping rounds up, not to the nearest: 1000 / 32 = 31.25 becomes 32 * 32 = 1024.
  EXPECT_EQ(ImagePreparation::snapToMultiple(1000, 32), 1024);
  EXPECT_EQ(ImagePreparation::floorToMultiple(1000, 32), 992);
  // Flooring 10 would give 0, so the result is held at one whole multiple. A multiple of 0 leaves
  // the value as it is.
  EXPECT_EQ(ImagePreparation::floorToMultiple(10, 32), 32);
  EXPECT_EQ(ImagePreparation::snapToMultiple(1000, 0), 1000);
  EXPECT_EQ(ImagePreparation::floorToMultiple(1000, 0), 1000);
  // The size is limited to 1 first and the origin then moved to fit: x = 0.9 with width 0.5 slides
  // back to 0.5 and keeps its width. A rect with a non-finite number becomes the full frame.
  EXPECT_EQ(ImagePreparation::clampUnitRect({0.9, -0.2, 0.5, 2}), (PixelRect{0.5, 0, 0.5, 1}));
  EXPECT_EQ(ImagePreparation::clampUnitRect({0, 0, std::numeric_limits<double>::infinity(), 1}),
            (PixelRect{0, 0, 1, 1}));
  // Edges are rounded outwards: left 10.4 goes to 10 and right 110.6 to 111, which makes the width
  // 101. A rect wholly outside the image yields the entire image instead of an empty one.
  EXPECT_EQ(ImagePreparation::integralPixelRect({10.4, 20.6, 100.2, 50.1}, 1000, 1000), (PixelRect{10, 20, 101, 51}));
  EXPECT_EQ(ImagePreparation::integralPixelRect({2000, 0, 10, 10}, 100, 50), (PixelRect{0, 0, 100, 50}));
  // The vertical axis is flipped within the context height: 100 - 20 - 40 = 40.
  EXPECT_EQ(ImageCoordinateMapper::contextDrawRect({10, 20, 30, 40}, 100), (PixelRect{10, 40, 30, 40}));
}

TEST(ImagePreparation, SmallPrimaryIsNeverEnlarged) {
  ImagePreparationSettings s;
  s.processArea = PixelRect{0.25, 0.25, 0.5, 0.5};
  const auto prepared = ImagePreparation::prepare({solid(500, 500)}, s);
  EXPECT_EQ(prepared.width, 992);
  EXPECT_EQ(prepared.height, 992);
  ASSERT_EQ(prepared.images.size(), 1u);
  // The canvas is 992 wide, but the reference keeps its own scale and is only floored to a
  // multiple of 32: 15 * 32 = 480.
  EXPECT_EQ(prepared.images[0].width, 480);
  EXPECT_EQ(prepared.images[0].height, 480);
  ASSERT_TRUE(prepared.compositionPlan.has_value());
  // The transform maps original pixels to the generated canvas, not to the 480-pixel reference:
  // 992 / 500 = 1.984. Both are square, so no offset is left over.
  EXPECT_DOUBLE_EQ(prepared.compositionPlan->transform.scale, 1.984);
  EXPECT_NEAR(prepared.compositionPlan->transform.offsetX, 0, 1e-9);
  EXPECT_NEAR(prepared.compositionPlan->transform.offsetY, 0, 1e-9);
  EXPECT_EQ(prepared.compositionPlan->processRect, (PixelRect{125, 125, 250, 250}));
}

TEST(ImagePreparation, CompositionPlanOnlyWhenSomethingIsPastedBack) {
  const std::vector<RgbImage> refs = {solid(640, 480), solid(300, 200, 0, 0, 255)};
  // Default settings process the full frame. The generated image then is the result, and there is
  // nothing to paste it into.
  ImagePreparationSettings whole;
  auto prepared = ImagePreparation::prepare(refs, whole);
  EXPECT_FALSE(prepared.compositionPlan.has_value());
  ASSERT_EQ(prepared.images.size(), 2u);
  EXPECT_TRUE(ImagePreparation::isFullFrame(whole, refs[0]));
  // The secondary reference is placed whole on a canvas of its own, not enlarged.
  EXPECT_LE(prepared.images[1].width, 300);
  EXPECT_LE(prepared.images[1].height, 200);
  EXPECT_EQ(prepared.images[1].width % 32, 0);

  ImagePreparationSettings part;
  part.processArea = PixelRect{0.1, 0.1, 0.3, 0.3};
  EXPECT_TRUE(ImagePreparation::prepare(refs, part).compositionPlan.has_value());
  part.compositeBack = false;
  EXPECT_FALSE(ImagePreparation::prepare(refs, part).compositionPlan.has_value());
}

TEST(ImagePreparation, Refusals) {
  expectError([] { ImagePreparation::prepare({}, {}); }, Flux2Error::Kind::invalidConfiguration,
              "Add a reference image before generating");
  ImagePreparationSettings s;
  // The live area ends at 0.4 and the process area starts at 0.6, so they share no pixels.
  s.contextArea = {0, 0, 0.4, 0.4};
  s.processArea = PixelRect{0.6, 0.6, 0.3, 0.3};
  expectError([&] { ImagePreparation::prepare({solid(100, 100)}, s); }, Flux2Error::Kind::invalidConfiguration,
              "the process area does not overlap the live area \u2014 check both rects together");
  EXPECT_FALSE(ImagePreparation::isFullFrame(s, solid(100, 100)));
}

TEST(ImagePreparation, CompositePastesTheProcessAreaBack) {
  // Black picture; the generated canvas is white: only the process area turns white.
  ImagePreparationSettings s;
  s.processArea = PixelRect{0.5, 0.5, 0.5, 0.5};
  const RgbImage original = solid(256, 256, 0, 0, 0);
  const auto prepared = ImagePreparation::prepare({original}, s);
  ASSERT_TRUE(prepared.compositionPlan.has_value());
  const auto& plan = *prepared.compositionPlan;
  ImagePreparation::validateComposable(plan);
  const RgbImage generated = solid(prepared.width, prepared.height, 255, 255, 255);
  const RgbImage result = ImagePreparation::composite(generated, plan);
  ASSERT_EQ(result.width, 256);
  EXPECT_EQ(result.pixel(10, 10)[0], 0);
  EXPECT_EQ(result.pixel(200, 200)[0], 255);
  // The process area starts at column 128 of 256. Columns 127 and 129 pin that edge down from both
  // sides and leave column 128 itself open.
  EXPECT_EQ(result.pixel(127, 200)[0], 0);
  EXPECT_EQ(result.pixel(129, 200)[0], 255);

  // A canvas even one pixel too narrow is refused rather than stretched, because the plan's
  // transform holds only for the prepared size.
  const RgbImage narrow = solid(prepared.width - 1, prepared.height);
  expectError([&] { ImagePreparation::composite(narrow, plan); }, Flux2Error::Kind::imageProcessingFailed,
              "Generated image (" + std::to_string(prepared.width - 1) + "x" + std::to_string(prepared.height) +
                  ") does not match the composition plan's canvas (" + std::to_string(prepared.width) + "x" +
                  std::to_string(prepared.height) + ")");
  // The plan is enough for this check, so a misplaced process area can be refused before any image
  // is generated.
  ImageCompositionPlan outside = plan;
  outside.transform.offsetX = 10000;
  expectError([&] { ImagePreparation::validateComposable(outside); }, Flux2Error::Kind::imageProcessingFailed,
              "Process area falls outside the generated canvas");
}

TEST(ImagePreparation, PadLeavesTheBandsUndrawnAndCropFills) {
  ImagePreparationSettings pad;
  pad.sizingMethod = ImageSizingMethod::pad;
  // Padding scales 200x100 by 0.5 to 100x50, which fills rows 25 to 74; row 10 lies in the band
  // above. The default method keeps the full height and cuts the sides, so row 2 already shows the
  // image.
  const RgbImage wide = ImagePreparation::formatToCanvas(solid(200, 100), pad, 100, 100);
  EXPECT_EQ(wide.pixel(50, 10)[0], 0);    // band above the image
  EXPECT_EQ(wide.pixel(50, 50)[0], 200);  // the image
  const RgbImage filled = ImagePreparation::formatToCanvas(solid(200, 100), {}, 100, 100);
  EXPECT_EQ(filled.pixel(50, 2)[0], 200);
  const RgbImage cropped = ImagePreparation::cropReferenceImage(solid(100, 80), {0.5, 0.5, 0.5, 0.5});
  EXPECT_EQ(cropped.width, 50);
  EXPECT_EQ(cropped.height, 40);
}

TEST(ImagePreparation, EnumsKeepTheirRawValues) {
  EXPECT_EQ(rawValue(ImageSizingFavor::horizontal), "Horizontal");
  EXPECT_EQ(rawValue(ImageSizingMethod::pad), "Pad");
  EXPECT_EQ(nlohmann::json(ImageSizingFavor::vertical), "Vertical");
  EXPECT_EQ(nlohmann::json("Crop").get<ImageSizingMethod>(), ImageSizingMethod::crop);
  // Raw values are matched by case, and an unknown string throws instead of falling back to a
  // default.
  EXPECT_THROW(nlohmann::json("crop").get<ImageSizingMethod>(), nlohmann::json::exception);
  EXPECT_EQ(allImageSizingFavors().size(), 3u);
  ImagePreparationSettings s;
  // NaN compares false with both limits, so it needs a fallback of its own, 1.0; a finite 9 is
  // simply cut to 4.0.
  s.preparationScale = std::nan("");
  s.megapixelBudget = 9;
  s.clampValues();
  EXPECT_EQ(s.preparationScale, 1.0);
  EXPECT_EQ(s.megapixelBudget, 4.0);
}

}  // namespace
}  // namespace flux2
