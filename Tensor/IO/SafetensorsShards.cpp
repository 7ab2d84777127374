#include "Tensor/IO/SafetensorsShards.h"

#include <algorithm>
#include <iterator>
#include <set>

#include <nlohmann/json.hpp>

#include "Platform/Files/InputFile.h"

namespace tensor::io {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSuffix = ".safetensors";

}  // namespace

bool SafetensorsShards::isWeightFileName(const std::string& name) {
  return name.size() > kSuffix.size() && name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0 &&
         name.front() != '.';
}

bool SafetensorsShards::isInsideName(const std::string& name) {
  if (name.empty() || name.front() == '/') return false;
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7f || c == '\\') return false;
  size_t start = 0;
  while (true) {
    const size_t slash = name.find('/', start);
    const std::string segment = name.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string::npos) return true;
    start = slash + 1;
  }
}

SafetensorsShards::Index SafetensorsShards::readIndex(const fs::path& folder, const std::string& name) {
  Index index;
  const auto read = platform::files::InputFile::tryReadText((folder / name).string());
  if (!read) return index;
  const std::string& text = *read;
  index.state = Index::State::malformed;
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (!json.is_object()) return index;
  const auto map = json.find("weight_map");
  if (map == json.end() || !map->is_object()) return index;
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
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string entry = it->path().filename().string();
    if (isWeightFileName(entry)) names.push_back(std::move(entry));
  }
  std::sort(names.begin(), names.end());
  return names;
}

SafetensorsShards::Listing SafetensorsShards::list(const fs::path& folder) {
  Index index = readIndex(folder);
  Listing listing;
  if (index.state == Index::State::usable) {
    listing.source = Listing::Source::index;
    listing.files = std::move(index.files);
  } else if (index.state == Index::State::refused) {
    listing.source = Listing::Source::refused;
    listing.refusedName = std::move(index.refusedName);
  } else {
    listing.files = folderFiles(folder);
  }
  return listing;
}

}  // namespace tensor::io
