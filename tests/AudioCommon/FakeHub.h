#pragma once
// A model hub on 127.0.0.1 for downloader tests: one repository whose files are served whole or
// by byte range, with a listing, and a hook that can replace any answer to inject faults.
#include <openssl/evp.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/Platform/Hub/LoopbackServer.h"

namespace testhub {

inline std::string sha256Hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  std::string out;
  static const char* hex = "0123456789abcdef";
  for (unsigned int i = 0; i < length; ++i) {
    out += hex[digest[i] >> 4];
    out += hex[digest[i] & 15];
  }
  return out;
}

inline std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Bytes that differ from position to position, so a misplaced range shows.
inline std::string patterned(size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 1;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

struct HubFile {
  std::string content;
  bool lfs = true;                                   // listed with a SHA-256 digest
  std::optional<int64_t> listedSize = std::nullopt;  // what the listing says, when not the real size
};

class FakeHub {
 public:
  // Replaces the answer to a request when it returns one.
  using Fault = std::function<std::optional<Response>(const Request&)>;

  explicit FakeHub(std::string repo = "org/model")
      : repo_(std::move(repo)), server_([this](const Request& r) { return answer(r); }) {}

  bool ok() const { return server_.ok(); }
  std::string base() const { return server_.base(); }
  const std::string& repo() const { return repo_; }
  std::vector<Request> requests() const { return server_.requests(); }

  void put(const std::string& path, HubFile file) {
    std::lock_guard<std::mutex> hold(lock_);
    files_[path] = std::move(file);
  }
  void setFault(Fault fault) {
    std::lock_guard<std::mutex> hold(lock_);
    fault_ = std::move(fault);
  }
  void setETag(std::string tag) {
    std::lock_guard<std::mutex> hold(lock_);
    etag_ = std::move(tag);
  }
  // File bodies go out slowly but steadily: `bytes` at a time, `millis` apart.
  void setPace(size_t bytes, int millis) {
    std::lock_guard<std::mutex> hold(lock_);
    pieceBytes_ = bytes;
    pieceMillis_ = millis;
  }
  // Range requests for one path, in the order they came.
  std::vector<std::string> ranges(const std::string& path) const {
    std::vector<std::string> out;
    for (const auto& r : server_.requests())
      if (r.target == "/" + repo_ + "/resolve/main/" + path && r.headers.count("range"))
        out.push_back(r.headers.at("range"));
    return out;
  }

 private:
  Response answer(const Request& request) {
    Fault fault;
    {
      std::lock_guard<std::mutex> hold(lock_);
      fault = fault_;
    }
    if (fault)
      if (auto replaced = fault(request)) return *replaced;
    std::lock_guard<std::mutex> hold(lock_);
    const std::string tree = "/api/models/" + repo_ + "/tree/main?recursive=true&expand=true";
    if (request.target == tree) {
      nlohmann::json list = nlohmann::json::array();
      for (const auto& [path, f] : files_) {
        // The object id changes with the content, as the hub's does.
        nlohmann::json entry{{"type", "file"}, {"path", path}, {"oid", sha256Hex(f.content).substr(0, 40)}};
        const int64_t size = f.listedSize.value_or(static_cast<int64_t>(f.content.size()));
        if (f.lfs)
          entry["lfs"] = {{"oid", "sha256:" + sha256Hex(f.content)}, {"size", size}};
        else
          entry["size"] = size;
        list.push_back(entry);
      }
      return {200, list.dump()};
    }
    const std::string prefix = "/" + repo_ + "/resolve/main/";
    if (request.target.rfind(prefix, 0) != 0) return {404, "no"};
    const auto found = files_.find(request.target.substr(prefix.size()));
    if (found == files_.end()) return {404, "no"};
    const std::string& body = found->second.content;
    std::map<std::string, std::string> headers;
    if (!etag_.empty()) headers["ETag"] = etag_;
    const auto range = request.headers.find("range");
    if (range == request.headers.end()) return {200, body, headers, -1, 0, pieceBytes_, pieceMillis_};
    long a = 0, b = 0;
    if (std::sscanf(range->second.c_str(), "bytes=%ld-%ld", &a, &b) != 2 || a > b ||
        b >= static_cast<long>(body.size()))
      return {416, ""};
    return {206, body.substr(static_cast<size_t>(a), static_cast<size_t>(b - a + 1)), headers, -1, 0, pieceBytes_,
            pieceMillis_};
  }

  std::string repo_;
  mutable std::mutex lock_;
  std::map<std::string, HubFile> files_;
  Fault fault_;
  std::string etag_ = "\"v1\"";  // none sent when empty
  size_t pieceBytes_ = 0;
  int pieceMillis_ = 0;
  LoopbackServer server_;
};

// Sets environment variables for one test and restores them afterwards.
class ScopedEnvironment {
 public:
  void set(const char* name, const std::optional<std::string>& value) {
    if (!saved_.count(name)) {
      const char* old = std::getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
      ::setenv(name, value->c_str(), 1);
    else
      ::unsetenv(name);
  }
  ~ScopedEnvironment() {
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace testhub
