/*
 * Covers the way from a folder of training images to pairs of image and caption. Captions come
 * from a text file beside each image or from the lines of metadata.jsonl, and both pass through
 * the same trigger word replacement. parseDataset returns samples or throws, validateDataset
 * collects errors and warnings instead, and captionedImages gives full image paths or an error
 * that tells the user where a caption belongs. The folder tests write real files below root, which
 * comes from the base fixture, and check log lines by capturing stdout.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "Flux2Core/Training/Data/CaptionParser.h"
#include "Flux2Core/Utils/Flux2Debug.h"
#include "tests/Flux2Core/Training/TrainingTestFolder.h"
#include "tests/Support/ThrownError.h"

namespace flux2::testing {
namespace {

// Adds nothing to its base; it only gives the folder tests their own suite name.
class CaptionParserTest : public TrainingFolderTest {};

TEST(CaptionCleanupTest, TriggerTokensAndSpaces) {
  const CaptionParser withTrigger{"ohwx"};
  const CaptionParser without{};
  // The placeholder counts in brackets or braces and in all lower or all upper case, but not as
  // [Trigger]; a parser without a trigger word leaves it in the text. Pairs of spaces are halved
  // in one pass, so two become one, but three or four become two. Trimming also removes Unicode
  // spaces, such as the em space and the paragraph separator in the last row.
  const struct {
    const CaptionParser* parser;
    const char* in;
    const char* out;
  } cases[] = {
      {&withTrigger, " A  [trigger]   photo \n", "A ohwx  photo"},
      {&withTrigger, "[TRIGGER] and {trigger}", "ohwx and ohwx"},
      {&withTrigger, "[Trigger] stays", "[Trigger] stays"},
      {&without, "a [trigger] b", "a [trigger] b"},
      {&withTrigger, "a    b", "a  b"},
      {&withTrigger, "\u2003\tx\u2029", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.parser->cleanCaption(c.in), c.out) << c.in;
  EXPECT_EQ(CaptionParser{""}.cleanCaption("[trigger] cat"), "cat");
}

TEST(CaptionLineTest, MetadataLines) {
  const CaptionParser parser{"sks"};
  // prompt wins over caption, and the losing caption does not turn up as metadata either.
  const auto both = parser.parseJSONLine(R"({"file_name": "a.png", "prompt": "P [trigger]", "caption": "C"})");
  EXPECT_EQ(both.filename, "a.png");
  EXPECT_EQ(both.caption, "P sks");
  EXPECT_FALSE(both.metadata);
  // A prompt that is not a string is passed over for the next caption key. The remaining values
  // become strings, with true as 1, while null and lists are dropped.
  const auto numberPrompt =
      parser.parseJSONLine(R"({"file_name": "b.png", "prompt": 3, "caption": "C", "w": 2, "f": 0.5, "ok": true,
                               "n": null, "list": [1]})");
  EXPECT_EQ(numberPrompt.caption, "C");
  EXPECT_EQ(numberPrompt.metadata, (std::map<std::string, std::string>{{"f", "0.5"}, {"ok", "1"}, {"w", "2"}}));

  using Kind = Flux2Error::Kind;
  // file_name is checked before the caption, so a line with neither reports file_name. Valid JSON
  // that is not an object counts as an invalid line, and the message quotes its first 50
  // characters, with dots added even after a shorter line.
  const struct {
    const char* line;
    Kind kind;
    std::string message;
  } failures[] = {
      {R"({"caption": "x"})", Kind::missingField, "Missing required field: file_name"},
      {R"({})", Kind::missingField, "Missing required field: file_name"},
      {R"({"file_name": "a.png", "prompt": 1})", Kind::missingField, "Missing required field: prompt/caption/text"},
      {R"([1, 2, 3])", Kind::invalidJSON, "Invalid JSON line: [1, 2, 3]..."},
      {R"(["0123456789012345678901234567890123456789012345678901234567890"])", Kind::invalidJSON,
       "Invalid JSON line: [\"012345678901234567890123456789012345678901234567..."},
  };
  for (const auto& f : failures) {
    try {
      parser.parseJSONLine(f.line);
      // Reached only when nothing was thrown; without it a line that parses would pass unnoticed.
      ADD_FAILURE() << f.line;
    } catch (const Flux2Error& e) {
      EXPECT_EQ(e.kind(), f.kind) << f.line;
      EXPECT_EQ(e.what(), f.message);
    }
  }
  // Broken JSON leaves as the library's own exception, so callers have to expect two kinds of
  // error. The byte 0xff cannot occur in UTF-8 and is reported as an encoding error, not as a
  // parse error.
  EXPECT_THROW(parser.parseJSONLine("{broken"), nlohmann::json::parse_error);
  EXPECT_EQ(testsupport::thrownKind<Flux2Error>([&] { parser.parseJSONLine("\xff"); }), Kind::invalidEncoding);
}

TEST_F(CaptionParserTest, CaptionFilesAndValidation) {
  // These six are the images the validation counts. The upper-case PNG is among them, whereas the
  // .tif file, the hidden file and the one in the subfolder are not.
  for (const char* name : {"a.png", "b.PNG", "c.jpg", "d.jpeg", "e.webp", "f.tiff"}) writeText(root / name, "x");
  writeText(root / "g.tif", "x");
  writeText(root / ".hidden.png", "x");
  writeText(root / "a.txt", " first [trigger] ");
  writeText(root / "b.txt", "second");
  writeText(root / "c.txt", "third");
  writeText(root / "d.txt", "fourth");
  std::filesystem::create_directories(root / "sub");
  writeText(root / "sub" / "z.png", "x");
  writeText(root / "sub" / "z.txt", "nested");

  const CaptionParser parser{"ohwx"};
  Flux2Debug::enableDebugMode();
  ::testing::internal::CaptureStdout();
  // The upper-case format shows that its case does not matter.
  auto samples = parser.parseDataset(root, "TXT");
  const std::string log = ::testing::internal::GetCapturedStdout();
  Flux2Debug::setNormalMode();
  // The samples may follow the directory's order, which is not fixed, so they are sorted first.
  std::sort(samples.begin(), samples.end());
  EXPECT_EQ(samples, (std::vector<CaptionParser::Sample>{
                         {"a.png", "first ohwx"}, {"b.PNG", "second"}, {"c.jpg", "third"}, {"d.jpeg", "fourth"}}));
  EXPECT_NE(log.find("[CaptionParser] Warning: No caption for e.webp"), std::string::npos);

  const auto result = parser.validateDataset(root, "txt");
  EXPECT_EQ(result.imageCount, 6);
  EXPECT_TRUE(result.errors.empty());
  // Missing captions are warnings only and leave the dataset valid.
  EXPECT_TRUE(result.isValid());
  auto warnings = result.warnings;
  // Two images without captions and the line with the counts; six images are enough to avoid the
  // warning about a very small dataset.
  ASSERT_EQ(warnings.size(), 3u);
  EXPECT_EQ(warnings.back(), "6 images but 4 captions");
  // The line with the counts stays out of the sort, because the check above needs it last and the
  // other two may come in either order.
  std::sort(warnings.begin(), warnings.end() - 1);
  EXPECT_EQ(warnings[0], "Missing caption: e.webp");
  EXPECT_EQ(warnings[1], "Missing caption: f.tiff");

  try {
    parser.parseDataset(root, "csv");
    ADD_FAILURE();
  } catch (const Flux2Error& e) {
    EXPECT_EQ(e.kind(), Flux2Error::Kind::unsupportedFormat);
    EXPECT_EQ(std::string(e.what()), "Unsupported caption format: csv");
  }
  // A caption that is not UTF-8 stops the whole dataset, unlike a missing one, which costs only
  // its image.
  writeText(root / "d.txt", "bad \xff bytes");
  EXPECT_EQ(testsupport::thrownKind<Flux2Error>([&] { parser.parseDataset(root, "txt"); }),
            Flux2Error::Kind::invalidEncoding);
}

TEST_F(CaptionParserTest, MetadataFileAndItsReport) {
  writeText(root / "a.png", "x");
  // Mixes the cases a hand-made file can hold: a Windows line ending, the same image twice, a
  // blank line, an entry without its closing brace, and a last line without a newline. The bad
  // entry is logged and skipped, and the reading goes on after it.
  writeText(root / "metadata.jsonl",
            "{\"file_name\": \"a.png\", \"text\": \"one\"}\r\n"
            "{\"file_name\": \"a.png\", \"caption\": \"two\"}\n"
            "   \t\n"
            "{\"file_name\": \"missing.png\" \n"
            "{\"file_name\": \"c.png\", \"prompt\": \"three\"}");
  Flux2Debug::enableDebugMode();
  ::testing::internal::CaptureStdout();
  // Both json and jsonl select metadata.jsonl.
  const auto samples = CaptionParser{}.parseDataset(root, "json");
  const std::string log = ::testing::internal::GetCapturedStdout();
  Flux2Debug::setNormalMode();
  // Compared without sorting, since the samples keep the order of the file. c.png is returned
  // although no such image exists, so this call does not check entries against the folder.
  EXPECT_EQ(samples, (std::vector<CaptionParser::Sample>{{"a.png", "one"}, {"a.png", "two"}, {"c.png", "three"}}));
  EXPECT_NE(log.find("[CaptionParser] Warning: Failed to parse line 3: "), std::string::npos);

  // Captions are counted by entry, not by image: two for a.png and one for c.png make 3 against a
  // single image.
  const auto result = CaptionParser{}.validateDataset(root, "jsonl");
  EXPECT_EQ(result.imageCount, 1);
  EXPECT_EQ(result.warnings,
            (std::vector<std::string>{"Very small dataset (1 images). Recommend at least 10-15 images.",
                                      "1 images but 3 captions"}));

  // With the file gone, parsing throws while validation records the same condition as an error and
  // still counts the images.
  std::filesystem::remove(root / "metadata.jsonl");
  try {
    CaptionParser{}.parseDataset(root, "jsonl");
    ADD_FAILURE();
  } catch (const Flux2Error& e) {
    EXPECT_EQ(e.kind(), Flux2Error::Kind::metadataFileNotFound);
    EXPECT_EQ(std::string(e.what()), "metadata.jsonl not found at: " + (root / "metadata.jsonl").string());
  }
  const auto noFile = CaptionParser{}.validateDataset(root, "jsonl");
  EXPECT_EQ(noFile.errors, (std::vector<std::string>{"metadata.jsonl not found"}));
  // A heading appears only when it has entries, and errors come before warnings; the empty folder
  // below shows the form without errors.
  EXPECT_EQ(noFile.summary(),
            "Dataset Validation:\n  Images: 1\n  Errors:\n    - metadata.jsonl not found\n  Warnings:\n"
            "    - Very small dataset (1 images). Recommend at least 10-15 images.\n    - 1 images but 0 captions\n"
            "  Status: Invalid");
}

TEST_F(CaptionParserTest, EmptyAndMissingFolders) {
  const auto empty = CaptionParser{}.validateDataset(root, "txt");
  // No error was recorded, but a dataset without images is invalid all the same.
  EXPECT_FALSE(empty.isValid());
  EXPECT_EQ(empty.summary(),
            "Dataset Validation:\n  Images: 0\n  Warnings:\n    - Very small dataset (0 images). Recommend at least "
            "10-15 images.\n  Status: Invalid");
  // A missing folder ends the validation at once, so not even the warning about a small dataset
  // follows.
  const auto missing = CaptionParser{}.validateDataset(root / "none", "txt");
  EXPECT_EQ(missing.errors, (std::vector<std::string>{"Dataset directory not found: " + (root / "none").string()}));
  EXPECT_TRUE(missing.warnings.empty());
}

// A training run's images: the mistakes a first folder holds are named with the image or the
// folder and where a caption goes, not met later as an empty training set.
TEST_F(CaptionParserTest, CaptionedImagesNameWhatIsMissing) {
  const auto folder = [&](const std::string& name, const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [file, text] : files) writeText(root / name / file, text);
    // Comes after the loop for the sake of an empty file list, which must still produce a folder.
    std::filesystem::create_directories(root / name);
    return root / name;
  };
  // Stands directly in root, to be passed where a folder is expected.
  writeText(root / "photo.png", "x");
  const std::string takes = "; training takes a folder of images, each with its caption";
  const std::string txtOrMetadata = " beside it, or on a line of a metadata.jsonl in the folder";
  using Kind = Flux2Error::Kind;
  // Each row gives only the beginning of its message, as far as it matters for that case. In the
  // row with two images b.jpg is written first but a.png is named, so the choice does not depend
  // on the order of writing. A folder with a metadata file gets advice about that file instead of
  // a text file.
  const struct {
    const char* name;
    std::filesystem::path folder;
    Kind kind;
    std::string error;
  } failures[] = {
      {"a folder that does not exist", root / "none", Kind::folderNotFound,
       "the training folder " + (root / "none").string() + " does not exist" + takes},
      {"a file", root / "photo.png", Kind::folderNotFound,
       "the training folder " + (root / "photo.png").string() + " is not a folder" + takes},
      {"an empty folder", folder("empty", {}), Kind::noImages,
       "the training folder " + (root / "empty").string() +
           " holds no image (png, jpg, jpeg, webp, bmp or tiff); training takes images, each with its caption: "
           "NAME.txt beside NAME.png, or a line of metadata.jsonl"},
      {"captions without images", folder("texts", {{"a.txt", "a toy"}, {"notes.md", "x"}}), Kind::noImages,
       "the training folder " + (root / "texts").string() + " holds no image"},
      {"an image without caption", folder("one", {{"toy1.png", "x"}, {"toy1.text", "a toy"}}), Kind::noCaption,
       (root / "one/toy1.png").string() + " has no caption: its caption goes in toy1.txt" + txtOrMetadata},
      {"images without captions", folder("two", {{"b.jpg", "x"}, {"a.png", "x"}}), Kind::noCaption,
       (root / "two/a.png").string() + " has no caption (nor has the other image): its caption goes in a.txt"},
      {"a metadata file that names none of them",
       folder("meta", {{"a.png", "x"}, {"metadata.jsonl", R"({"file_name": "z.png")"}}), Kind::noCaption,
       (root / "meta/a.png").string() +
           " has no caption: the folder's metadata.jsonl names it on no line; its caption goes there as "
           "{\"file_name\": \"a.png\", \"prompt\": \"...\"}"},
  };
  for (const auto& f : failures) {
    try {
      CaptionParser{}.captionedImages(f.folder);
      ADD_FAILURE() << f.name;
    } catch (const Flux2Error& e) {
      EXPECT_EQ(e.kind(), f.kind) << f.name;
      // Cut to the length of the expected text, so a row may stop before the message does.
      EXPECT_EQ(std::string(e.what()).substr(0, f.error.size()), f.error) << f.name;
    }
  }

  // An image without caption among others is left out, and said so at the default level.
  const auto mixed = folder("mixed", {{"a.png", "x"}, {"a.txt", "first"}, {"b.webp", "x"}});
  ::testing::internal::CaptureStdout();
  // No debug mode is switched on here: the user has to see the notice about the left-out image in
  // a normal run.
  const auto images = CaptionParser{}.captionedImages(mixed);
  const std::string log = ::testing::internal::GetCapturedStdout();
  // One captioned image is enough for the call to succeed; the error for missing captions is kept
  // for folders where no image has one.
  EXPECT_EQ(images, (std::vector<std::pair<std::filesystem::path, std::string>>{{mixed / "a.png", "first"}}));
  EXPECT_NE(log.find("[CaptionParser] " + (mixed / "b.webp").string() +
                     " has no caption: its caption goes in "
                     "b.txt beside it"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("; it is left out"), std::string::npos) << log;
  // A metadata file decides for its folder; its names are taken below the folder.
  const auto described =
      folder("described", {{"a.png", "x"},
                           {"a.txt", "ignored"},
                           {"metadata.jsonl", R"({"file_name": "a.png", "prompt": "from the file"})"}});
  // The a.txt beside the image is not consulted, even though it would give a caption. The name
  // from the metadata line is joined to the folder, so the result is a path that can be opened
  // directly.
  EXPECT_EQ(CaptionParser{}.captionedImages(described),
            (std::vector<std::pair<std::filesystem::path, std::string>>{{described / "a.png", "from the file"}}));
}

}  // namespace
}  // namespace flux2::testing
