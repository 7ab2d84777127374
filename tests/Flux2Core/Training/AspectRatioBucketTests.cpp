/*
 * Pins how training images are sorted into resolution buckets. AspectRatioBucketManager builds its
 * buckets from a list of base resolutions, ordered by pixel count, and findBestBucket picks one
 * for an image size. assignSample records a sample under its bucket, and the lookups, the
 * statistics and clear work on those records. The exact tables matter, because a changed bucket
 * changes the size at which images are trained.
 */
#include <gtest/gtest.h>

#include <set>

#include "Flux2Core/Training/Data/AspectRatioBucket.h"
#include "Flux2Core/Utils/Flux2Debug.h"

namespace flux2::testing {
namespace {

// A set ignores order and merges duplicates, so the callers' tables need no particular order.
std::set<std::string> names(const std::vector<ResolutionBucket>& buckets) {
  std::set<std::string> out;
  for (const auto& b : buckets) out.insert(b.description());
  return out;
}

TEST(AspectRatioBucketTest, GeneratedBucketTables) {
  // With a single base each bucket has that base as its longer side, even 1000, while the shorter
  // sides are multiples of 64. Several bases together also give sizes such as 576x448, where
  // neither side is a base.
  const struct {
    std::vector<int64_t> bases;
    std::set<std::string> buckets;
  } cases[] = {
      {{512, 768, 1024}, {"768x320", "320x768",  "576x448",  "448x576",  "512x512",  "704x384",  "384x704",  "640x448",
                          "448x640", "1024x448", "448x1024", "896x640",  "640x896",  "768x768",  "1024x576", "576x1024",
                          "960x640", "640x960",  "1024x704", "704x1024", "1024x768", "768x1024", "1024x1024"}},
      {{1024},
       {"1024x448", "448x1024", "1024x576", "576x1024", "1024x704", "704x1024", "1024x768", "768x1024", "1024x1024"}},
      {{512}, {"512x192", "192x512", "512x320", "320x512", "512x384", "384x512", "512x512"}},
      {{1000},
       {"1000x448", "448x1000", "1000x576", "576x1000", "1000x640", "640x1000", "1000x768", "768x1000", "1000x1000"}},
  };
  for (const auto& c : cases) {
    AspectRatioBucketManager manager(c.bases);
    // Compared apart from the names, since a bucket generated twice would vanish in the set.
    EXPECT_EQ(manager.buckets().size(), c.buckets.size());
    EXPECT_EQ(names(manager.buckets()), c.buckets);
    for (size_t i = 1; i < manager.buckets().size(); ++i)
      EXPECT_LE(manager.buckets()[i - 1].totalPixels(), manager.buckets()[i].totalPixels());
  }
  // A repeated base stays in the sorted list but adds no buckets.
  AspectRatioBucketManager duplicated({1024, 512, 512});
  EXPECT_EQ(duplicated.baseResolutions(), (std::vector<int64_t>{512, 512, 1024}));
  EXPECT_EQ(names(duplicated.buckets()), names(AspectRatioBucketManager({512, 1024}).buckets()));
  EXPECT_THROW(AspectRatioBucketManager({}), std::invalid_argument);
}

TEST(AspectRatioBucketTest, BestBucketChoices) {
  AspectRatioBucketManager manager({512, 768, 1024});
  // The aspect ratio leads: 1920x1080 and 1024x576 are both 1.778. Square images of any listed
  // size get the smallest square. Ratio alone does not decide, though: 640x480 gets 576x448 at
  // 1.286, while 1024x768 matches its 1.333 exactly but has more pixels than the image.
  const struct {
    int64_t w, h;
    const char* bucket;
  } cases[] = {{1920, 1080, "1024x576"}, {4000, 3000, "1024x768"}, {800, 1200, "640x960"}, {2048, 2048, "512x512"},
               {1000, 1000, "512x512"},  {300, 300, "512x512"},    {640, 480, "576x448"},  {2560, 1080, "768x320"}};
  for (const auto& c : cases) EXPECT_EQ(manager.findBestBucket(c.w, c.h).description(), c.bucket) << c.w << "x" << c.h;
}

TEST(AspectRatioBucketTest, AssignmentsStatisticsAndClear) {
  AspectRatioBucketManager manager({512, 768, 1024});
  manager.assignSample("a.png", "first", 1920, 1080);
  // The same file assigned twice counts as two samples, which the statistics below show.
  manager.assignSample("a.png", "again", 1920, 1080);
  manager.assignSample("b.png", "square", 1000, 1000);
  EXPECT_EQ(manager.getBucket("a.png"), (ResolutionBucket{1024, 576}));
  EXPECT_FALSE(manager.getBucket("c.png"));
  EXPECT_EQ(manager.getSamples({1024, 576}).size(), 2u);
  EXPECT_TRUE(manager.getSamples({768, 320}).empty());
  // The order is that of the buckets, smallest first, not the order of assignment.
  EXPECT_EQ(manager.getNonEmptyBuckets(), (std::vector<ResolutionBucket>{{512, 512}, {1024, 576}}));
  EXPECT_EQ(manager.statistics(),
            "Bucket Statistics:\n  Total buckets: 23\n  Non-empty buckets: 2\n  - 512x512: 1 samples\n"
            "  - 1024x576: 2 samples\n");
  // Only the samples go; the 23 generated buckets remain usable.
  manager.clear();
  EXPECT_TRUE(manager.getNonEmptyBuckets().empty());
  EXPECT_EQ(manager.buckets().size(), 23u);
}

TEST(AspectRatioBucketTest, GenerationLogShowsTenBucketsAtMost) {
  Flux2Debug::enableDebugMode();
  // Three bases give 23 buckets, of which 10 are listed and 13 summed up; a single base gives 9,
  // all listed.
  for (const auto& [bases, more] : {std::pair{std::vector<int64_t>{512, 768, 1024}, true}, {{1024}, false}}) {
    ::testing::internal::CaptureStdout();
    AspectRatioBucketManager manager(bases);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Bucketing] Generated " + std::to_string(manager.buckets().size()) + " resolution buckets:"),
              std::string::npos);
    // The table for base 1024 alone has no 512x512 bucket, so the line is expected only in the
    // longer list.
    if (more) {
      EXPECT_NE(out.find("  - 512x512 (AR: 1.00)"), std::string::npos);
    }
    EXPECT_EQ(out.find("  ... and 13 more") != std::string::npos, more);
    size_t lines = 0;
    // The closing line about further buckets has no dash and is not counted.
    for (size_t at = out.find("  - "); at != std::string::npos; at = out.find("  - ", at + 1)) ++lines;
    EXPECT_EQ(lines, more ? 10u : 9u);
  }
  Flux2Debug::setNormalMode();
}

}  // namespace
}  // namespace flux2::testing
