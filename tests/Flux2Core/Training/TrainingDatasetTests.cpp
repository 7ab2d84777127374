/*
 * Builds small image folders with captions and checks how the dataset turns them into samples and
 * batches. Samples come from caption files or a metadata file, are optionally grouped into buckets
 * by aspect ratio, and are loaded, scaled and cropped when a batch or sample is asked for. An
 * epoch starts with startEpoch and runs until nextBatch returns nothing. Because pictures are
 * decoded late, a broken file passes construction and fails only when it is loaded. File order is
 * left to the parser, so tests look samples up by name or compare with sampleMetadata().
 */
#include <gtest/gtest.h>
#include <png.h>

#include "Flux2Core/Training/Data/TrainingDataset.h"
#include "tests/Flux2Core/Training/TrainingTestFolder.h"
#include "tests/Platform/Image/ImageFixtures.h"
#include "tests/Support/ThrownError.h"

namespace flux2::testing {
namespace {

namespace fs = std::filesystem;

class TrainingDatasetTest : public TrainingFolderTest {
 protected:
  // The defaults give plain batches of four in parser order; the tests switch on shuffling or
  // bucketing as needed.
  LoRATrainingConfig config(int64_t batchSize = 4, bool shuffle = false, bool bucketing = false) {
    auto c = LoRATrainingConfig::minimal8GB(root / "data", root / "out");
    c.imageSize = 32;
    c.batchSize = batchSize;
    c.shuffleDataset = shuffle;
    c.enableBucketing = bucketing;
    c.bucketResolutions = {64};
    // Two epochs, so totalSteps() is twice batchesPerEpoch() unless maxSteps is set.
    c.epochs = 2;
    return c;
  }
  void addImage(const std::string& name, int w, int h, bool jpeg = false) {
    if (jpeg)
      writeJpeg(root / "data" / name, pattern(w, h));
    else
      writePng(root / "data" / name, pattern(w, h));
    // The caption shares the picture's stem, so two pictures that differ only in extension would
    // share one caption file.
    writeText(root / "data" / fs::path(name).replace_extension("txt"), "caption of " + name);
  }
  // Starts a new epoch on each call, so calling it twice on a shuffled dataset gives two different
  // draws.
  std::vector<std::string> epochOrder(TrainingDataset& dataset) {
    dataset.startEpoch();
    std::vector<std::string> names;
    while (auto batch = dataset.nextBatch())
      for (const auto& f : batch->filenames) names.push_back(f);
    return names;
  }
  // An RGBA PNG: opaque red on the left half, fully transparent white on the right.
  void writeHalfTransparentPng(const fs::path& path, int w, int h) {
    FILE* file = std::fopen(path.c_str(), "wb");
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    png_init_io(png, file);
    png_set_IHDR(png, info, w, h, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    png_write_info(png, info);
    // The picture does not change from top to bottom, so one row buffer serves every line.
    std::vector<uint8_t> row(size_t(w) * 4);
    for (int x = 0; x < w; ++x) {
      const bool left = x < w / 2;
      row[size_t(x) * 4 + 0] = 255;
      // Transparent pixels keep the colour white, so a loader that merely dropped alpha would show
      // white instead of black.
      row[size_t(x) * 4 + 1] = left ? 0 : 255;
      row[size_t(x) * 4 + 2] = left ? 0 : 255;
      row[size_t(x) * 4 + 3] = left ? 255 : 0;
    }
    for (int y = 0; y < h; ++y) png_write_row(png, row.data());
    png_write_end(png, nullptr);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
  }
};

TEST_F(TrainingDatasetTest, ImagesWithoutCaptionsMakeNoDataset) {
  writePng(root / "data" / "a.png", pattern(8, 8));
  try {
    // A picture without a caption is not a sample. With none left the constructor itself throws,
    // and ADD_FAILURE is reached only if it does not.
    TrainingDataset dataset(config());
    ADD_FAILURE();
  } catch (const Flux2Error& e) {
    EXPECT_EQ(e.kind(), Flux2Error::Kind::emptyDataset);
    EXPECT_EQ(std::string(e.what()), "Dataset contains no valid samples");
  }
}

TEST_F(TrainingDatasetTest, UnbucketedBatchesAndCounts) {
  for (int i = 0; i < 10; ++i) addImage("img" + std::to_string(i) + (i % 2 ? ".jpg" : ".png"), 40, 24, i % 2);
  TrainingDataset dataset(config());
  EXPECT_EQ(dataset.count(), 10);
  // Ten samples in batches of four make 4 + 4 + 2, so the short last batch is kept: 3 per epoch
  // and 6 over two epochs.
  EXPECT_EQ(dataset.batchesPerEpoch(), 3);
  EXPECT_EQ(dataset.totalSteps(), 6);
  dataset.startEpoch();
  std::vector<int64_t> sizes;
  while (auto batch = dataset.nextBatch()) {
    sizes.push_back(batch->count());
    // Without bucketing a batch names no resolution, and width and height fall back to imageSize.
    // The 40 × 24 pictures all come out as 32 × 32.
    EXPECT_FALSE(batch->resolution);
    EXPECT_EQ(batch->width(), 32);
    EXPECT_EQ(batch->height(), 32);
    // The axes are batch, height, width, channels.
    EXPECT_EQ(batch->images.shape(), (tensor::Shape{batch->count(), 32, 32, 3}));
  }
  EXPECT_EQ(sizes, (std::vector<int64_t>{4, 4, 2}));
  // An exhausted epoch stays exhausted until startEpoch is called again.
  EXPECT_FALSE(dataset.nextBatch());

  auto withMax = config();
  // A set maxSteps takes the place of the product of epochs and batches.
  withMax.maxSteps = 123;
  EXPECT_EQ(TrainingDataset(withMax).totalSteps(), 123);
}

TEST_F(TrainingDatasetTest, SeededShuffleRepeatsAndUnshuffledKeepsParserOrder) {
  for (int i = 0; i < 8; ++i) addImage("s" + std::to_string(i) + ".png", 8, 8);
  TrainingDataset plain(config(3));
  std::vector<std::string> parserOrder;
  for (const auto& s : plain.sampleMetadata()) parserOrder.push_back(s.first);
  EXPECT_EQ(epochOrder(plain), parserOrder);

  // The second argument is the seed: a and b share one, c differs. Fixed seeds make the inequality
  // checks below repeatable.
  TrainingDataset a(config(3, true), 99), b(config(3, true), 99), c(config(3, true), 100);
  const auto first = epochOrder(a);
  EXPECT_EQ(first, epochOrder(b));
  EXPECT_NE(first, epochOrder(c));
  EXPECT_NE(first, epochOrder(a));  // the next epoch draws a new order
  auto sorted = first;
  // Sorting both lists shows that the shuffle neither loses nor repeats a sample.
  std::sort(sorted.begin(), sorted.end());
  auto expected = parserOrder;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(sorted, expected);

  TrainingDataset unseeded(config(3, true));
  // An unseeded order cannot be predicted, so only the number of samples is checked.
  EXPECT_EQ(epochOrder(unseeded).size(), 8u);
}

TEST_F(TrainingDatasetTest, BucketedEpochsKeepBatchesInsideBuckets) {
  addImage("w1.png", 256, 110);
  addImage("w2.png", 256, 110);
  addImage("w3.png", 512, 220);
  addImage("sq.png", 100, 100);
  // Has a caption and therefore counts as a sample, although it cannot be decoded.
  writeText(root / "data" / "broken.png", "not an image");
  writeText(root / "data" / "broken.txt", "unreadable");
  auto c = config(2, true, true);
  c.bucketResolutions = {256};
  TrainingDataset dataset(c, 5);
  // Batches do not cross buckets: three wide pictures give 2 + 1 and two square ones give 1, so 3
  // in all. Filling batches of two across buckets would also give three, which is why the contents
  // are checked below.
  EXPECT_EQ(dataset.batchesPerEpoch(), 3);
  using Size = std::pair<int64_t, int64_t>;
  // 256 / 110 and 512 / 220 are both about 2.33, so the two sizes share the 256 × 128 bucket
  // whatever their pixel count.
  EXPECT_EQ(dataset.getTargetDimensions("w1.png"), (Size{256, 128}));
  EXPECT_EQ(dataset.getTargetDimensions("w3.png"), (Size{256, 128}));
  EXPECT_EQ(dataset.getTargetDimensions("sq.png"), (Size{256, 256}));
  // The file whose size cannot be read is bucketed as a square of the training size.
  EXPECT_EQ(dataset.getTargetDimensions("broken.png"), (Size{256, 256}));
  // A name the dataset does not know gets imageSize on both sides, not a bucket.
  EXPECT_EQ(dataset.getTargetDimensions("unknown.png"), (Size{32, 32}));
  EXPECT_EQ(dataset.buckets().size(), 2u);
  for (int epoch = 0; epoch < 3; ++epoch) {
    dataset.startEpoch();
    std::vector<std::vector<std::string>> batches;
    // A failed load must use up its batch; otherwise nextBatch would throw the same error again
    // and this loop would not end.
    for (;;) {
      try {
        auto batch = dataset.nextBatch();
        if (!batch) break;
        ASSERT_TRUE(batch->resolution);
        EXPECT_EQ(batch->images.shape(1), batch->resolution->height);
        EXPECT_EQ(batch->images.shape(2), batch->resolution->width);
        batches.push_back(batch->filenames);
      } catch (const Flux2Error& e) {
        EXPECT_EQ(e.kind(), Flux2Error::Kind::failedToLoadImage);
        EXPECT_EQ(std::string(e.what()), "Failed to load image: broken.png");
        // Stands for the batch with sq.png and broken.png, which is lost as a whole. It keeps the
        // number of batches right, and its first letter keeps it out of the wide list.
        batches.push_back({"failed"});
      }
    }
    // Within a bucket the parser's order stays, whatever the order of the buckets.
    std::vector<std::string> wide;
    for (const auto& b : batches)
      for (const auto& f : b)
        if (f[0] == 'w') wide.push_back(f);
    std::vector<std::string> parserWide;
    for (const auto& s : dataset.sampleMetadata())
      if (s.first[0] == 'w') parserWide.push_back(s.first);
    EXPECT_EQ(wide, parserWide);
    EXPECT_EQ(batches.size(), 3u);  // wide: two and one, square: sq and broken together
  }
}

TEST_F(TrainingDatasetTest, LoadingCoversCropsAndBlackensTransparency) {
  // 1000 × 500 at 32 × 32: scaled to 64 × 32, 16 columns cut from each side; the outer quarters
  // are white, the middle black, so what is left is black.
  platform::RgbImage wide(1000, 500);
  for (int y = 0; y < 500; ++y)
    for (int x = 0; x < 1000; ++x) {
      // The crop keeps source columns 250 to 749. The black area runs from 240 to 759, ten columns
      // wider on each side, so that smoothing at the edges brings in little white.
      const uint8_t v = (x < 240 || x >= 760) ? 255 : 0;
      std::fill(wide.pixel(x, y), wide.pixel(x, y) + 3, v);
    }
  writePng(root / "data" / "wide.png", wide);
  writeText(root / "data" / "wide.txt", "wide");
  writeHalfTransparentPng(root / "data" / "half.png", 32, 32);
  writeText(root / "data" / "half.txt", "half");
  TrainingDataset dataset(config());
  for (int64_t i = 0; i < dataset.count(); ++i) {
    const auto sample = dataset.getSample(i);
    // Reports 32 × 32 for the 1000 × 500 picture too: the size after loading, not that of the
    // file.
    EXPECT_EQ(sample.originalSize, (std::pair<int64_t, int64_t>{32, 32}));
    const auto values = sample.image.toVector<float>();
    if (sample.filename == "wide.png") {
      // Leaves room for a trace of white mixed in by the scaling.
      EXPECT_LT(*std::max_element(values.begin(), values.end()), 0.05f);
    } else {
      EXPECT_FLOAT_EQ(values[0], 1.0f);  // opaque red at the left
      EXPECT_FLOAT_EQ(values[1], 0.0f);
      // Values are stored row by row with three per pixel, so the last pixel of the first row
      // starts at 31 * 3 = 93.
      EXPECT_FLOAT_EQ(values[(32 - 1) * 3 + 1], 0.0f);  // transparent white comes out black
      EXPECT_FLOAT_EQ(values[(32 - 1) * 3 + 0], 0.0f);
    }
  }
  try {
    dataset.getSample(-1);
    ADD_FAILURE();
  } catch (const Flux2Error& e) {
    EXPECT_EQ(e.kind(), Flux2Error::Kind::indexOutOfBounds);
    EXPECT_EQ(std::string(e.what()), "Sample index -1 out of bounds");
  }
  // Two samples have the indices 0 and 1, so 2 is the first one past the end.
  EXPECT_EQ(testsupport::thrownKind<Flux2Error>([&] { dataset.getSample(2); }), Flux2Error::Kind::indexOutOfBounds);
}

// Every image extension the caption parser lists is probed for its bucket and loaded like the same
// picture as a PNG.
TEST_F(TrainingDatasetTest, EveryListedFormatIsBucketedAndLoadedLikePng) {
  if (!imagefixtures::run("ffmpeg -version")) GTEST_SKIP() << "the ffmpeg command is needed to write the fixtures";
  const auto picture = imagefixtures::gradient();
  // The encodings are lossless, which is what allows an exact comparison of pixel values below.
  const std::pair<const char*, const char*> files[] = {{"same.png", "-pix_fmt rgb24"},
                                                       {"same.webp", "-c:v libwebp -lossless 1 -pix_fmt bgr0"},
                                                       {"same.bmp", "-pix_fmt bgr24"},
                                                       {"same.tiff", "-pix_fmt rgb24 -compression_algo lzw"}};
  for (const auto& [name, options] : files) {
    fs::create_directories(root / "data");
    ASSERT_TRUE(imagefixtures::encode(picture, (root / "data" / name).string(), options)) << name;
    // The four names share a stem, so each round writes the same same.txt; the dataset still
    // counts four samples.
    writeText(root / "data" / fs::path(name).replace_extension("txt"), "caption");
  }
  auto c = config(1, false, true);
  c.bucketResolutions = {256};
  TrainingDataset dataset(c);
  ASSERT_EQ(dataset.count(), 4);
  using Size = std::pair<int64_t, int64_t>;
  // 48 × 32 is wide: a probed file gets a wide bucket, an unreadable one the square fallback.
  const Size bucket = dataset.getTargetDimensions("same.png");
  EXPECT_GT(bucket.first, bucket.second);
  std::optional<std::vector<float>> reference;
  // The parser may list the PNG at any position, so the reference is found by name before anything
  // is compared.
  for (int64_t i = 0; i < dataset.count(); ++i)
    if (dataset.sampleMetadata()[size_t(i)].first == "same.png") reference = dataset.getSample(i).image.toVector<float>();
  ASSERT_TRUE(reference);
  for (int64_t i = 0; i < dataset.count(); ++i) {
    const auto sample = dataset.getSample(i);
    SCOPED_TRACE(sample.filename);
    EXPECT_EQ(dataset.getTargetDimensions(sample.filename), bucket);
    EXPECT_EQ(sample.image.toVector<float>(), *reference);
  }
}

TEST_F(TrainingDatasetTest, IterationStopsAtTheFirstBrokenImageAndStatistics) {
  // Caption lengths are 2, 4, 1 and 3. The third is an e followed by a combining accent and counts
  // as one character, which explains min=1; the average 10 / 4 is printed as 2, without its
  // fraction.
  writeText(root / "data" / "metadata.jsonl",
            "{\"file_name\": \"a.png\", \"text\": \"ab\"}\n{\"file_name\": \"b.png\", \"text\": \"abcd\"}\n"
            "{\"file_name\": \"c.png\", \"text\": \"e\u0301\"}\n{\"file_name\": \"d.png\", \"text\": \"xyz\"}\n");
  writePng(root / "data" / "a.png", pattern(8, 8));
  writePng(root / "data" / "b.png", pattern(8, 8));
  writeText(root / "data" / "c.png", "broken");
  writePng(root / "data" / "d.png", pattern(8, 8));
  auto c = config();
  // Makes the parser read metadata.jsonl instead of one caption file per picture.
  c.captionExtension = "jsonl";
  TrainingDataset dataset(c);
  auto iterator = dataset.makeIterator();
  int yielded = 0;
  while (iterator.next()) ++yielded;
  // a.png and b.png are delivered, then c.png fails to decode and next() returns nothing, just as
  // it would at the end.
  EXPECT_EQ(yielded, 2);
  EXPECT_TRUE(iterator.next());  // goes on after the broken one
  const auto stats = dataset.getStatistics();
  EXPECT_EQ(stats.summary(), "Dataset Statistics:\n  Total samples: 4\n  Caption length: min=1, max=4, avg=2");
  // An undecodable picture is not among the errors validate() reports; it shows up only on
  // loading.
  EXPECT_TRUE(dataset.validate().errors.empty());
}

}  // namespace
}  // namespace flux2::testing
