/*
 * Turns reference images and fractional crop settings into canvases sized for generation, and
 * later pastes the generated picture back into the original. Rectangles pass through three spaces:
 * fractions of the image, whole source pixels, and canvas pixels reached through a scale and an
 * offset. prepare resolves the rectangles, picks the output size, crops and places the images and,
 * if wanted, records a composition plan; composite later uses that plan to reverse the mapping.
 * The functions keep no state between calls, and unusable input is reported by throwing
 * Flux2Error. The sizing enums are also converted to and from JSON by name.
 */
#include "Flux2Core/Pipeline/ImagePreparation.h"

#include <algorithm>
#include <cmath>

#include "Flux2Core/Utils/Flux2Error.h"

namespace flux2 {

using platform::RgbImage;

namespace {

bool finite(const PixelRect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) && std::isfinite(r.height);
}

// The overlap of two rectangles; none when they do not overlap with a positive area.
std::optional<PixelRect> intersection(const PixelRect& a, const PixelRect& b) {
  const double x0 = std::max(a.x, b.x), y0 = std::max(a.y, b.y);
  const double x1 = std::min(a.maxX(), b.maxX()), y1 = std::min(a.maxY(), b.maxY());
  // Rectangles that merely touch count as not overlapping. The negated comparison also turns a NaN
  // bound into no overlap.
  if (!(x1 > x0) || !(y1 > y0)) return std::nullopt;
  return PixelRect{x0, y0, x1 - x0, y1 - y0};
}

PixelRect scaled(const PixelRect& normalized, int width, int height) {
  return {normalized.x * width, normalized.y * height, normalized.width * width, normalized.height * height};
}

// The scale that puts a w × h image on a W × H canvas.
double fill(ImageSizingMethod method, double canvasWidth, double canvasHeight, double w, double h) {
  // Crop takes the larger scale so the image covers the canvas, pad the smaller so all of it fits.
  // For 1000 × 500 on 512 × 512 the ratios are 0.512 and 1.024: crop uses 1.024, pad 0.512.
  // Lengths below 2 count as 1, which keeps zero out of the division.
  const double sw = canvasWidth / (w < 2 ? 1 : w);
  const double sh = canvasHeight / (h < 2 ? 1 : h);
  return method == ImageSizingMethod::crop ? std::max(sw, sh) : std::min(sw, sh);
}

// Lets the public functions take settings as they come. Clamping twice changes nothing, so prepare
// can hand its clamped copy to functions that clamp again.
ImagePreparationSettings clampedCopy(const ImagePreparationSettings& settings) {
  ImagePreparationSettings s = settings;
  s.clampValues();
  return s;
}

// The image drawn centred on a zeroed canvas at the sizing method's scale.
RgbImage placedOnCanvas(const RgbImage& image, ImageSizingMethod method, int width, int height) {
  if (width <= 0 || height <= 0 || !image.valid()) {
    throw Flux2Error::imageProcessingFailed("Failed to create prepared image context");
  }
  RgbImage canvas(width, height);
  const double k = fill(method, width, height, image.width, image.height);
  const double w = k * image.width, h = k * image.height;
  // When cropping, an offset can be negative and the overhang falls outside the canvas: 1000 × 500
  // at 1.024 on a 512 square is 1024 wide and starts at −256. When padding, the uncovered border
  // keeps the canvas's initial zeros.
  ImageDrawing::draw(image, canvas, {(width - w) / 2, (height - h) / 2, w, h});
  return canvas;
}

}  // namespace

// These names are also the JSON form, so changing one makes JSON written with the old name
// unreadable.
std::string rawValue(ImageSizingFavor favor) {
  switch (favor) {
    case ImageSizingFavor::original:
      return "Original";
    case ImageSizingFavor::horizontal:
      return "Horizontal";
    case ImageSizingFavor::vertical:
      return "Vertical";
  }
  return "Original";
}

std::string rawValue(ImageSizingMethod method) { return method == ImageSizingMethod::crop ? "Crop" : "Pad"; }

// Matches the exact spelling, case included, by searching the list of all values; a new enumerator
// must be added there too or its name will not be found.
std::optional<ImageSizingFavor> imageSizingFavorFromRawValue(const std::string& raw) {
  for (auto f : allImageSizingFavors())
    if (rawValue(f) == raw) return f;
  return std::nullopt;
}

std::optional<ImageSizingMethod> imageSizingMethodFromRawValue(const std::string& raw) {
  for (auto m : allImageSizingMethods())
    if (rawValue(m) == raw) return m;
  return std::nullopt;
}

const std::vector<ImageSizingFavor>& allImageSizingFavors() {
  static const std::vector<ImageSizingFavor> all = {ImageSizingFavor::original, ImageSizingFavor::horizontal,
                                                    ImageSizingFavor::vertical};
  return all;
}

const std::vector<ImageSizingMethod>& allImageSizingMethods() {
  static const std::vector<ImageSizingMethod> all = {ImageSizingMethod::crop, ImageSizingMethod::pad};
  return all;
}

void to_json(nlohmann::json& j, ImageSizingFavor favor) { j = rawValue(favor); }
void to_json(nlohmann::json& j, ImageSizingMethod method) { j = rawValue(method); }

// A value that is not a string and an unknown name fail alike with a JSON type error, and the
// target then keeps its old value.
void from_json(const nlohmann::json& j, ImageSizingFavor& favor) {
  const auto value = j.is_string() ? imageSizingFavorFromRawValue(j.get<std::string>()) : std::nullopt;
  if (!value) throw nlohmann::json::type_error::create(302, "not an image sizing favor", &j);
  favor = *value;
}

void from_json(const nlohmann::json& j, ImageSizingMethod& method) {
  const auto value = j.is_string() ? imageSizingMethodFromRawValue(j.get<std::string>()) : std::nullopt;
  if (!value) throw nlohmann::json::type_error::create(302, "not an image sizing method", &j);
  method = *value;
}

// Non-finite numbers are replaced before clamping because std::clamp passes NaN through. A missing
// process area stays missing, which resolvedRects takes to mean the whole context.
void ImagePreparationSettings::clampValues() {
  if (!std::isfinite(preparationScale)) preparationScale = 1.0;
  preparationScale = std::clamp(preparationScale, 0.1, 1.0);
  megapixelBudget =
      std::isfinite(megapixelBudget) ? std::clamp(megapixelBudget, minMegapixelBudget, maxMegapixelBudget) : 1.0;
  contextArea = ImagePreparation::clampUnitRect(contextArea);
  if (processArea) processArea = ImagePreparation::clampUnitRect(*processArea);
}

// The rectangle is in source pixels relative to the top left of the context crop, not of the full
// image. With scale 2 and offset 10, x = 5 lands at 20.
PixelRect ImagePreparationTransform::canvasRect(const PixelRect& r) const {
  return {r.x * scale + offsetX, r.y * scale + offsetY, r.width * scale, r.height * scale};
}

// The inverse of canvasRect, so the scale must not be zero: 20 goes back to (20 − 10) / 2 = 5.
PixelRect ImagePreparationTransform::sourceRect(const PixelRect& r) const {
  return {(r.x - offsetX) / scale, (r.y - offsetY) / scale, r.width / scale, r.height / scale};
}

// Flips between a top-left and a bottom-left origin: on a canvas 100 high, a rectangle at y = 10
// with height 20 moves to y = 70.
PixelRect ImageCoordinateMapper::contextDrawRect(const PixelRect& r, double canvasHeight) {
  return {r.x, canvasHeight - r.maxY(), r.width, r.height};
}

PixelRect ImagePreparation::clampUnitRect(const PixelRect& rect) {
  if (!finite(rect)) return {0, 0, 1, 1};
  // The size is settled before the position, so 1 − w is the furthest valid start and the
  // rectangle stays inside the image: x = 0.9 with width 0.5 is moved to x = 0.5.
  const double w = std::clamp(rect.width, 0.01, 1.0), h = std::clamp(rect.height, 0.01, 1.0);
  return {std::min(std::max(rect.x, 0.0), 1 - w), std::min(std::max(rect.y, 0.0), 1 - h), w, h};
}

PixelRect ImagePreparation::integralPixelRect(const PixelRect& rect, int imageWidth, int imageHeight) {
  const auto i = intersection(rect, {0, 0, double(imageWidth), double(imageHeight)});
  if (!i) return {0, 0, double(std::max(imageWidth, 1)), double(std::max(imageHeight, 1))};
  const double x0 = std::floor(i->x), y0 = std::floor(i->y);
  return {std::min(std::max(x0, 0.0), double(std::max(imageWidth - 1, 0))),
          std::min(std::max(y0, 0.0), double(std::max(imageHeight - 1, 0))),
          std::max(std::min(double(imageWidth), std::ceil(i->maxX())) - x0, 1.0),
          std::max(std::min(double(imageHeight), std::ceil(i->maxY())) - y0, 1.0)};
}

// Rounds up, and never below one multiple: 1000 with 16 gives 1008, and 5 gives 16. A multiple of
// zero or less leaves the value alone.
int ImagePreparation::snapToMultiple(int value, int multiple) {
  if (multiple <= 0) return value;
  return std::max(multiple, multiple * int(std::ceil(double(value) / multiple)));
}

// Rounds down, but like snapToMultiple never below one multiple: 1000 with 16 gives 992, and 5
// still gives 16.
int ImagePreparation::floorToMultiple(int value, int multiple) {
  if (multiple <= 0) return value;
  return std::max(multiple, multiple * (value / multiple));
}

// Shrinks to the area limit at the same aspect and does not scale up; alignment then rounds down
// even if the area already fitted. For 1200 × 900 and a limit of 1000000 the factor is about
// 0.962, giving 1155 × 866 and, aligned to 16, 1152 × 864.
ImagePreparation::Size ImagePreparation::referenceMatchedSize(int width, int height, int maxArea, int multiple) {
  double w = std::max(width, 1), h = std::max(height, 1);
  if (w * h > maxArea) {
    const double f = std::sqrt(double(maxArea) / (w * h));
    w = std::round(w * f);
    h = std::round(h * f);
  }
  int iw = int(w), ih = int(h);
  if (multiple > 0) {
    iw = floorToMultiple(iw, multiple);
    ih = floorToMultiple(ih, multiple);
  }
  return {iw, ih};
}

// Converts megapixels, at a million pixels each, and holds the result between 250000 and 4000000.
// A non-finite value counts as one megapixel.
int ImagePreparation::conditioningPixelBudget(double megapixels) {
  if (!std::isfinite(megapixels)) return 1000000;
  if (megapixels <= 0.25) return 250000;
  return int(std::round(std::min(megapixels, 4.0) * 1000000));
}

ImagePreparation::Size ImagePreparation::budgetFilledSize(double sourceAspect,
                                                          const ImagePreparationSettings& settings) {
  double a = std::isfinite(sourceAspect) && sourceAspect > 0 ? sourceAspect : 1.0;
  if (settings.sizingFavor == ImageSizingFavor::horizontal) a = std::max(a, 4.0 / 3.0);
  if (settings.sizingFavor == ImageSizingFavor::vertical) a = std::min(a, 0.75);
  double s = std::isfinite(settings.preparationScale) ? settings.preparationScale : 1.0;
  s = std::clamp(s, 0.1, 1.0);
  const double budget = conditioningPixelBudget(settings.megapixelBudget);
  // Solves width × height = s² × budget with width = a × height. The scale acts on each side, so
  // 0.5 leaves a quarter of the area.
  const double h = std::sqrt(s * s * budget / std::max(a, 0.0001));
  int width = int(std::round(a * h)), height = int(std::round(h));
  if (settings.pixelAlignment >= 1) {
    // Rounding up can push the area past the budget; generationSize brings it back under.
    width = snapToMultiple(width, settings.pixelAlignment);
    height = snapToMultiple(height, settings.pixelAlignment);
  }
  return {width, height};
}

// The context area alone sets the aspect, not the process area. For a 4:3 context with one
// megapixel, scale 1 and alignment 16, the filled size 1155 × 866 snaps up to 1168 × 880, which is
// over budget, and the matching step reduces it to 1152 × 864.
ImagePreparation::Size ImagePreparation::generationSize(const RgbImage& image,
                                                        const ImagePreparationSettings& settings) {
  const ImagePreparationSettings s = clampedCopy(settings);
  const PixelRect context =
      integralPixelRect(scaled(s.contextArea, image.width, image.height), image.width, image.height);
  const Size filled = budgetFilledSize(context.width / context.height, s);
  return referenceMatchedSize(filled.width, filled.height, conditioningPixelBudget(s.megapixelBudget),
                              s.pixelAlignment);
}

ImagePreparation::Rects ImagePreparation::resolvedRects(const ImagePreparationSettings& settings,
                                                        const RgbImage& image) {
  const ImagePreparationSettings s = clampedCopy(settings);
  Rects rects;
  rects.context = integralPixelRect(scaled(s.contextArea, image.width, image.height), image.width, image.height);
  if (!s.processArea) {
    rects.process = rects.context;
    return rects;
  }
  // Clipping to the context keeps the process rectangle inside it. The context already has
  // whole-pixel edges, so the outward rounding below cannot cross them.
  const auto overlap = intersection(scaled(*s.processArea, image.width, image.height), rects.context);
  if (!overlap) {
    throw Flux2Error::invalidConfiguration(
        "the process area does not overlap the live area \u2014 check both rects together");
  }
  rects.process = integralPixelRect(*overlap, image.width, image.height);
  return rects;
}

// Takes a rectangle in pixels and copies row by row, 3 bytes per pixel. The rounding gives whole
// numbers inside the image, so the integer casts lose nothing and the copy stays in bounds.
RgbImage ImagePreparation::cropImage(const RgbImage& image, const PixelRect& rect) {
  if (!image.valid()) throw Flux2Error::imageProcessingFailed("Failed to create crop context");
  const PixelRect r = integralPixelRect(rect, image.width, image.height);
  const int x0 = int(r.x), y0 = int(r.y), w = int(r.width), h = int(r.height);
  RgbImage out(w, h);
  for (int y = 0; y < h; ++y) {
    std::copy_n(image.pixel(x0, y0 + y), size_t(w) * 3, out.pixel(0, y));
  }
  return out;
}

RgbImage ImagePreparation::formatToCanvas(const RgbImage& image, const ImagePreparationSettings& settings,
                                          int targetWidth, int targetHeight) {
  return placedOnCanvas(image, settings.sizingMethod, targetWidth, targetHeight);
}

// Uses the whole image whatever context area the settings hold, because that area describes the
// primary image.
RgbImage ImagePreparation::formatFullFrameReference(const RgbImage& image, const ImagePreparationSettings& settings) {
  ImagePreparationSettings whole = settings;
  whole.contextArea = {0, 0, 1, 1};
  Size size = generationSize(image, whole);
  const double p = fill(settings.sizingMethod, size.width, size.height, image.width, image.height);
  // A scale above 1 would only enlarge the image, so the canvas shrinks instead. A 576 × 432 image
  // with size 1152 × 864 has p = 2 and gets a 576 × 432 canvas. Alignment rounds down here, and
  // placedOnCanvas works out its own scale for the new canvas.
  if (p > 1) {
    size.width = std::min(image.width, int(size.width / p));
    size.height = std::min(image.height, int(size.height / p));
    if (settings.pixelAlignment >= 1) {
      size.width = floorToMultiple(size.width, settings.pixelAlignment);
      size.height = floorToMultiple(size.height, settings.pixelAlignment);
    }
  }
  return formatToCanvas(image, settings, size.width, size.height);
}

// The first image is the primary one: it alone is cropped to the context and sets the output size.
// The others follow as full-frame references in their given order.
PreparedImageToImageInput ImagePreparation::prepare(const std::vector<RgbImage>& referenceImages,
                                                    const ImagePreparationSettings& settings) {
  if (referenceImages.empty()) throw Flux2Error::invalidConfiguration("Add a reference image before generating");
  const ImagePreparationSettings s = clampedCopy(settings);
  const RgbImage& primary = referenceImages.front();
  const Rects rects = resolvedRects(s, primary);
  const Size size = generationSize(primary, s);
  const RgbImage cropped = cropImage(primary, rects.context);

  const double s0 = fill(s.sizingMethod, size.width, size.height, cropped.width, cropped.height);
  int canvasWidth = size.width, canvasHeight = size.height;
  // Avoids enlarging the crop, as formatFullFrameReference does for whole images. Only the
  // conditioning canvas shrinks; size and s0 stay as they are because the result and the plan's
  // transform use them.
  if (s0 > 1) {
    canvasWidth = std::min(cropped.width, int(size.width / s0));
    canvasHeight = std::min(cropped.height, int(size.height / s0));
    if (s.pixelAlignment >= 1) {
      canvasWidth = floorToMultiple(canvasWidth, s.pixelAlignment);
      canvasHeight = floorToMultiple(canvasHeight, s.pixelAlignment);
    }
  }

  PreparedImageToImageInput result;
  result.images.push_back(placedOnCanvas(cropped, s.sizingMethod, canvasWidth, canvasHeight));
  for (size_t i = 1; i < referenceImages.size(); ++i) {
    result.images.push_back(formatFullFrameReference(referenceImages[i], s));
  }
  result.width = size.width;
  result.height = size.height;

  // When the process area is the whole primary image, nothing of the original would remain around
  // it, so no composition plan is made.
  const bool fullFrame = rects.process.x <= 0 && rects.process.y <= 0 && rects.process.width >= primary.width &&
                         rects.process.height >= primary.height;
  if (s.compositeBack && !fullFrame) {
    ImageCompositionPlan plan;
    plan.originalImage = primary;
    plan.contextRect = rects.context;
    plan.processRect = rects.process;
    // Maps the crop onto the generated picture at its full output size, not onto the possibly
    // smaller conditioning canvas. A 512 × 256 crop padded into 1024 × 1024 has scale 2 and a
    // vertical offset of (1024 − 512) / 2 = 256.
    plan.transform = {size.width, size.height, s0, (size.width - s0 * cropped.width) / 2,
                      (size.height - s0 * cropped.height) / 2};
    result.compositionPlan = std::move(plan);
  }
  return result;
}

// Rectangles that do not overlap make resolvedRects throw; here that simply counts as not full
// frame.
bool ImagePreparation::isFullFrame(const ImagePreparationSettings& settings, const RgbImage& image) {
  try {
    const Rects rects = resolvedRects(settings, image);
    return rects.process.x <= 0 && rects.process.y <= 0 && rects.process.width >= image.width &&
           rects.process.height >= image.height;
  } catch (const Flux2Error&) {
    return false;
  }
}

// Shifts the process area to the crop's origin, maps it to the canvas and clips it. Crop sizing
// can cut it off entirely: at scale 1.024 and offset −256, the leftmost 200 source pixels map to
// −256 to −51.2, and the call throws.
PixelRect ImagePreparation::visibleCanvasRect(const ImageCompositionPlan& plan, int canvasWidth, int canvasHeight) {
  const PixelRect relative{plan.processRect.x - plan.contextRect.x, plan.processRect.y - plan.contextRect.y,
                           plan.processRect.width, plan.processRect.height};
  const auto visible =
      intersection(plan.transform.canvasRect(relative), {0, 0, double(canvasWidth), double(canvasHeight)});
  if (!visible) throw Flux2Error::imageProcessingFailed("Process area falls outside the generated canvas");
  return *visible;
}

// Runs the same test with the planned size, so a plan that cannot be pasted back can be rejected
// before anything is generated.
void ImagePreparation::validateComposable(const ImageCompositionPlan& plan) {
  visibleCanvasRect(plan, plan.transform.targetWidth, plan.transform.targetHeight);
}

RgbImage ImagePreparation::composite(const RgbImage& generated, const ImageCompositionPlan& plan) {
  const auto& t = plan.transform;
  // The plan's scale and offsets hold only for this exact size; any other would put the patch in
  // the wrong place.
  if (generated.width != t.targetWidth || generated.height != t.targetHeight) {
    throw Flux2Error::imageProcessingFailed("Generated image (" + std::to_string(generated.width) + "x" +
                                            std::to_string(generated.height) +
                                            ") does not match the composition plan's canvas (" +
                                            std::to_string(t.targetWidth) + "x" + std::to_string(t.targetHeight) + ")");
  }
  const PixelRect g =
      integralPixelRect(visibleCanvasRect(plan, generated.width, generated.height), generated.width, generated.height);
  const RgbImage patch = cropImage(generated, g);
  // Derived from the rounded patch rather than from processRect, so content and position stay
  // matched. With scale 2, no offset and a context at x = 100, a patch at x = 41 and 60 wide
  // covers 120.5 to 150.5, which rounds outward to 120 to 151; drawing stretches the patch to fit.
  const PixelRect destination =
      integralPixelRect({(g.x - t.offsetX) / t.scale + plan.contextRect.x,
                         (g.y - t.offsetY) / t.scale + plan.contextRect.y, g.width / t.scale, g.height / t.scale},
                        plan.originalImage.width, plan.originalImage.height);
  if (!plan.originalImage.valid()) throw Flux2Error::imageProcessingFailed("Failed to create composition context");
  // Works on a copy of the original, so pixels outside the destination keep their exact values.
  RgbImage result = plan.originalImage;
  ImageDrawing::draw(patch, result, destination);
  return result;
}

// The rectangle is in fractions of the image, unlike cropImage's. Clamping comes before scaling,
// so a rectangle reaching past the edge is moved back inside, and a non-finite one selects the
// whole image.
RgbImage ImagePreparation::cropReferenceImage(const RgbImage& image, const PixelRect& normalizedRect) {
  const PixelRect r = scaled(clampUnitRect(normalizedRect), image.width, image.height);
  return cropImage(image, integralPixelRect(r, image.width, image.height));
}

}  // namespace flux2
