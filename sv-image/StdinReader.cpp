#include "sv-image/StdinReader.h"

#include "sv-image/Engine.h"
#include "sv-image/Live.h"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <thread>

namespace svimage {

bool StdinReader::isCancelRequest(const std::string& line) {
  if (line.find("\"cancel\"") == std::string::npos) return false;
  const auto request = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) return false;
  const auto op = request.find("op");
  return op != request.end() && op->is_string() && op->get_ref<const std::string&>() == "cancel";
}

void StdinReader::run(FILE* input, RequestStream& stream) {
  char* buffer = nullptr;
  size_t capacity = 0;
  ssize_t length;
  while ((length = getline(&buffer, &capacity, input)) >= 0) {
    std::string line(buffer, size_t(length));
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      if (!line.empty() && line.back() == '\r') line.pop_back();
    }
    if (line.empty()) continue;
    if (isCancelRequest(line)) {
      if (Engine* engine = Live::shared().engine.load(std::memory_order_acquire)) engine->setCancelRequested(true);
      continue;
    }
    stream.append(std::move(line));
  }
  std::free(buffer);
  stream.finish();
}

void StdinReader::start(RequestStream& stream) {
  std::thread([&stream] { run(stdin, stream); }).detach();
}

}  // namespace svimage
