/*
 * Picks the one set of weight files to load from a model folder. The folder's index is read first,
 * and when it is usable or refused the directory is not scanned at all; otherwise the directory's
 * entries are filtered, sorted and handed to choose. Names taken from an index are checked segment
 * by segment because they are free text, while scanned names are plain directory entries. Nothing
 * is kept between calls, and what goes wrong is returned as a state or an empty list for the
 * caller to report.
 */
#include "Tensor/IO/SafetensorsShards.h"

#include <algorithm>
#include <iterator>
#include <limits>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/Files/InputFile.h"

namespace tensor::io {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".safetensors";

// A decimal integer in full: ASCII digits, optionally after "+", within int64.
std::optional<int64_t> decimal(const std::string& text) {
  // An empty text and a lone "+" both leave i at the end, so they give nothing rather than 0.
  size_t i = text.empty() || text[0] != '+' ? 0 : 1;
  if (i == text.size()) return std::nullopt;
  int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return std::nullopt;
    // Tested before multiplying, since signed overflow is undefined. The largest int64 is
    // 9223372036854775807, so a value of 922337203685477580 may still take the digit 7 but not 8.
    if (value > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

}  // namespace

bool SafetensorsShards::isWeightFileName(const std::string& name) {
  // The size test comes first because the subtraction after it would wrap for a name shorter than
  // the suffix.
  return name.size() > kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0 &&
         name.front() != '.';
}

bool SafetensorsShards::isInsideName(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  // Read as unsigned so that UTF-8 bytes from 0x80 up are not negative, and so below 0x20, where
  // char is signed.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    const std::string segment = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // A trailing slash leaves an empty last segment, so "a/" is refused just as "a//b" is.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

std::optional<SafetensorsShards::Shard> SafetensorsShards::shardOf(const std::string& name) {
  if (name.size() < kSuffix.size() || name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return std::nullopt;
  std::vector<std::string> pieces;  // split at every "-", empty pieces kept
  const std::string base = name.substr(0, name.size() - kSuffix.size());
  for (size_t start = 0;;) {
    const size_t dash = base.find('-', start);
    pieces.push_back(base.substr(start, dash == std::string::npos ? std::string::npos : dash - start));
    if (dash == std::string::npos) break;
    start = dash + 1;
  }
  const size_t n = pieces.size();
  // Pieces are counted from the end, so the stem may hold hyphens: "a-b-00002-of-00003" splits
  // into five, giving index 2, total 3 and stem "a-b".
  if (n < 4 || pieces[n - 2] != "of") return std::nullopt;
  const auto index = decimal(pieces[n - 3]), total = decimal(pieces[n - 1]);
  if (!index || !total || *total < 1 || *total > 10000 || *index < 1 || *index > *total) return std::nullopt;
  std::string stem;
  for (size_t i = 0; i + 3 < n; ++i) stem += (i ? "-" : "") + pieces[i];
  return Shard{stem, *index, *total};
}

SafetensorsShards::Index SafetensorsShards::readIndex(const fs::path& folder, const std::string& name) {
  Index index;
  const auto read = platform::files::InputFile::tryReadText((folder / name).string());
  if (!read) return index;
  const std::string& text = *read;
  // Set ahead of the checks, so that each early return below already carries the right state.
  index.state = Index::State::malformed;
  // The last argument turns exceptions off: bad text gives a discarded value, which is not an
  // object.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return index;
  const auto map = json.find("weight_map");
  if (map == json.end() || !map->is_object()) return index;
  // Many tensors share one file; the set keeps each file once and in ascending order.
  std::set<std::string> names;
  for (const auto& [key, value] : map->items()) {
    if (!value.is_string()) return index;
    names.insert(value.get<std::string>());
  }
  for (const std::string& file : names)
    if (!isInsideName(file)) {
      index.state = Index::State::refused;
      index.refusedName = file;
      return index;
    }
  index.state = Index::State::usable;
  index.files.assign(names.begin(), names.end());
  return index;
}

std::vector<std::string> SafetensorsShards::folderFiles(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code forms report failure in ec instead of throwing; an error midway ends the walk
  // and keeps the names found so far.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (isWeightFileName(entry)) names.push_back(std::move(entry));
  }
  std::sort(names.begin(), names.end());
  return names;
}

SafetensorsShards::Listing SafetensorsShards::choose(const std::vector<std::string>& names,
                                                     const std::set<std::string>& singleFileNames,
                                                     const std::vector<std::string>& singleFilePrefixes) {
  Listing listing;
  // The order of names decides, so with both known files present
  // "diffusion_pytorch_model.safetensors" wins over "model.safetensors".
  for (const std::string& name : names)
    if (singleFileNames.count(name)) {
      listing.source = Listing::Source::single;
      listing.files = {name};
      return listing;
    }
  for (const std::string& name : names)
    if (std::any_of(singleFilePrefixes.begin(), singleFilePrefixes.end(),
                    [&](const std::string& prefix) { return startsWith(name, prefix); }))
      listing.files.push_back(name);
  if (!listing.files.empty()) {
    listing.source = Listing::Source::single;
    return listing;
  }
  // Series keyed by (stem, total), so that the first complete one is the same on every file system.
  std::map<std::pair<std::string, int64_t>, std::map<int64_t, std::string>> series;
  // Totals and indices are compared as numbers, so "m-1-of-2" and "m-00001-of-00002" fill the same
  // place in one series.
  for (const std::string& name : names)
    if (const auto shard = shardOf(name)) series[{shard->stem, shard->total}][shard->index] = name;
  for (const auto& [key, shards] : series) {
    // Every index lies in 1..total and is a distinct key, so a count equal to the total proves
    // there is no gap. Three shards of a total of 4 are passed over.
    if (static_cast<int64_t>(shards.size()) != key.second) continue;
    listing.source = Listing::Source::series;
    for (const auto& [index, name] : shards) listing.files.push_back(name);
    return listing;
  }
  listing.source = Listing::Source::folder;
  listing.files = names;
  return listing;
}

const std::set<std::string>& SafetensorsShards::singleFileNames() {
  static const std::set<std::string> names = {"model.safetensors", "diffusion_pytorch_model.safetensors"};
  return names;
}

SafetensorsShards::Listing SafetensorsShards::list(const fs::path& folder) {
  std::string name = indexName;
  Index index = readIndex(folder, name);
  // Assigning name within the call keeps it in step with the index last read, which listing.index
  // reports. A malformed first index does not lead here; it falls to the choice among the folder's
  // files.
  if (index.state == Index::State::absent) index = readIndex(folder, name = diffusersIndexName);
  Listing listing;
  if (index.state == Index::State::usable) {
    listing.source = Listing::Source::index;
    listing.files = std::move(index.files);
    listing.index = name;
  } else if (index.state == Index::State::refused) {
    listing.source = Listing::Source::refused;
    listing.refusedName = std::move(index.refusedName);
    listing.index = name;
  } else {
    listing = choose(folderFiles(folder), singleFileNames());
  }
  return listing;
}

}  // namespace tensor::io
