#include "Platform/Serving/LineReader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace platform::serving {
namespace {

// Whether reading goes on.
bool deliver(std::string&& line, const std::function<bool(std::string&&)>& onLine) {
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line.empty() || onLine(std::move(line));
}

}  // namespace

bool LineReader::run(int descriptor, const std::function<bool(std::string&&)>& onLine) {
  // Read straight from the descriptor: no stdio lock is held while the thread waits, so other
  // threads can flush and exit at any moment.
  std::vector<char> buffer(1 << 16);
  std::string line;
  for (;;) {
    const ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) break;
    const char* at = buffer.data();
    const char* end = at + count;
    while (at < end) {
      const char* newline = static_cast<const char*>(std::memchr(at, '\n', static_cast<size_t>(end - at)));
      if (newline == nullptr) {
        line.append(at, end);
        break;
      }
      line.append(at, newline);
      if (!deliver(std::move(line), onLine)) return false;
      line.clear();
      at = newline + 1;
    }
  }
  deliver(std::move(line), onLine);
  return true;
}

}  // namespace platform::serving
