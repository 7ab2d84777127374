#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Flux2Core/Pipeline/ImageDrawing.h"
#include "Platform/Image/RgbImage.h"

namespace flux2 {

// The aspect preference of a generation size.
enum class ImageSizingFavor { original, horizontal, vertical };
// How a reference is placed on a canvas of another shape: fill it and cut the overflow evenly
// (crop), or fit it whole and leave the bands undrawn (pad).
enum class ImageSizingMethod { crop, pad };

std::string rawValue(ImageSizingFavor favor);    // "Original", "Horizontal", "Vertical"
std::string rawValue(ImageSizingMethod method);  // "Crop", "Pad"
std::optional<ImageSizingFavor> imageSizingFavorFromRawValue(const std::string& raw);
std::optional<ImageSizingMethod> imageSizingMethodFromRawValue(const std::string& raw);
const std::vector<ImageSizingFavor>& allImageSizingFavors();
const std::vector<ImageSizingMethod>& allImageSizingMethods();
// Encoded as their raw values; an unknown text throws nlohmann::json::type_error.
void to_json(nlohmann::json& j, ImageSizingFavor favor);
void from_json(const nlohmann::json& j, ImageSizingFavor& favor);
void to_json(nlohmann::json& j, ImageSizingMethod method);
void from_json(const nlohmann::json& j, ImageSizingMethod& method);

// Rectangles here are top-left based; normalised ones are fractions (0...1) of the image's sides.
struct ImagePreparationSettings {
  static constexpr double minMegapixelBudget = 0.25;
  static constexpr double maxMegapixelBudget = 4.0;

  ImageSizingFavor sizingFavor = ImageSizingFavor::original;
  ImageSizingMethod sizingMethod = ImageSizingMethod::crop;
  double preparationScale = 1.0;         // kept in [0.1, 1]
  double megapixelBudget = 1.0;          // kept in [0.25, 4]
  PixelRect contextArea{0, 0, 1, 1};     // the Live Area of the primary reference
  std::optional<PixelRect> processArea;  // the part to regenerate and paste back
  int pixelAlignment = 32;               // below 1: no snapping
  bool compositeBack = true;

  void clampValues();
};

// Maps pixel coordinates relative to the primary reference's context rectangle onto the
// generation canvas: canvas = source · scale + offset.
struct ImagePreparationTransform {
  int targetWidth = 0;
  int targetHeight = 0;
  double scale = 1;
  double offsetX = 0;
  double offsetY = 0;

  PixelRect canvasRect(const PixelRect& sourceRect) const;
  PixelRect sourceRect(const PixelRect& canvasRect) const;
};

struct ImageCompositionPlan {
  platform::RgbImage originalImage;
  PixelRect contextRect;  // pixels of originalImage
  PixelRect processRect;
  ImagePreparationTransform transform;
};

struct PreparedImageToImageInput {
  std::vector<platform::RgbImage> images;  // primary first, in the caller's order
  int width = 0;
  int height = 0;
  std::optional<ImageCompositionPlan> compositionPlan;
};

// From the top-left rectangles used here to the bottom-left ones of bitmap drawing.
struct ImageCoordinateMapper {
  static PixelRect contextDrawRect(const PixelRect& topLeftRect, double canvasHeight);
};

// Turns user images into references sized for a generation and pastes the generated patch back
// into the user's picture. References are never enlarged. Failures are Flux2Error values.
struct ImagePreparation {
  static constexpr int generationSizeMultiple = 32;
  static constexpr int referenceConditioningArea = 1048576;

  struct Size {
    int width;
    int height;
    bool operator==(const Size&) const = default;
  };

  static PixelRect clampUnitRect(const PixelRect& rect);
  static int snapToMultiple(int value, int multiple);
  static int floorToMultiple(int value, int multiple);
  static Size referenceMatchedSize(int width, int height, int maxArea, int multiple);
  static int conditioningPixelBudget(double megapixels);
  static Size budgetFilledSize(double sourceAspect, const ImagePreparationSettings& settings);
  static Size generationSize(const platform::RgbImage& referenceImage, const ImagePreparationSettings& settings);
  static platform::RgbImage formatToCanvas(const platform::RgbImage& referenceImage,
                                           const ImagePreparationSettings& settings, int targetWidth, int targetHeight);
  static platform::RgbImage formatFullFrameReference(const platform::RgbImage& image,
                                                     const ImagePreparationSettings& settings);
  static PreparedImageToImageInput prepare(const std::vector<platform::RgbImage>& referenceImages,
                                           const ImagePreparationSettings& settings);
  static bool isFullFrame(const ImagePreparationSettings& settings, const platform::RgbImage& image);
  static void validateComposable(const ImageCompositionPlan& plan);
  static platform::RgbImage composite(const platform::RgbImage& generated, const ImageCompositionPlan& plan);
  static platform::RgbImage cropReferenceImage(const platform::RgbImage& image, const PixelRect& normalizedRect);

  // Exposed for tests.
  static PixelRect integralPixelRect(const PixelRect& rect, int imageWidth, int imageHeight);

 private:
  struct Rects {
    PixelRect context;
    PixelRect process;
  };
  static platform::RgbImage cropImage(const platform::RgbImage& image, const PixelRect& rect);
  static Rects resolvedRects(const ImagePreparationSettings& settings, const platform::RgbImage& image);
  static PixelRect visibleCanvasRect(const ImageCompositionPlan& plan, int canvasWidth, int canvasHeight);
};

}  // namespace flux2
