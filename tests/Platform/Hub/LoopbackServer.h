#pragma once
// A tiny HTTP/1.1 server on 127.0.0.1 for download tests: one connection per request, answers
// from a handler, every request recorded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testhub {

struct Request {
  std::string method;
  std::string target;                          // path and query as sent
  std::map<std::string, std::string> headers;  // lower-case names
};

struct Response {
  int status = 200;
  std::string body{};
  std::map<std::string, std::string> headers{};
  // When set, Content-Length announces the whole body but only this many bytes are sent.
  long truncateAfter = -1;
  // With truncateAfter: how long to hold the connection open, silent, before closing it (or
  // until the client closes its side).
  int stallMillis = 0;
  // A slow but steady answer: the body goes out `pieceBytes` at a time, `pieceMillis` apart.
  size_t pieceBytes = 0;
  int pieceMillis = 0;
};

// A file's answer as a server that resumes downloads gives it: to "Range: bytes=N-" without
// If-Range, or with one equal to `validator`, the rest (206 with its Content-Range; 416 past the
// end), else the whole file; `headers` (its ETag, Last-Modified) on every answer. `cutAfter` >= 0
// breaks the body off after that many bytes.
inline Response fileAnswer(const Request& r, const std::string& body, const std::map<std::string, std::string>& headers,
                           const std::string& validator, long cutAfter = -1) {
  Response out{200, body, headers};
  out.truncateAfter = cutAfter;
  const auto range = r.headers.find("range");
  const auto ifRange = r.headers.find("if-range");
  if (range == r.headers.end() || range->second.rfind("bytes=", 0) != 0 ||
      (ifRange != r.headers.end() && ifRange->second != validator))
    return out;
  const size_t from = std::stoul(range->second.substr(6));
  const std::string size = std::to_string(body.size());
  if (from >= body.size()) return {416, "", {{"Content-Range", "bytes */" + size}}};
  out.status = 206;
  out.body = body.substr(from);
  out.headers["Content-Range"] = "bytes " + std::to_string(from) + "-" + std::to_string(body.size() - 1) + "/" + size;
  return out;
}

class LoopbackServer {
 public:
  using Handler = std::function<Response(const Request&)>;

  explicit LoopbackServer(Handler handler, const char* address = "127.0.0.1") : handler_(std::move(handler)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = 0;
    ::inet_pton(AF_INET, address, &addr.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    address_ = address;
    thread_ = std::thread([this] { serve(); });
  }

  ~LoopbackServer() {
    stopping_ = true;
    if (fd_ >= 0) {
      ::shutdown(fd_, SHUT_RDWR);
      ::close(fd_);
    }
    if (thread_.joinable()) thread_.join();
  }

  bool ok() const { return port_ != 0; }
  std::string base() const { return "http://" + address_ + ":" + std::to_string(port_); }

  std::vector<Request> requests() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
  }

 private:
  void serve() {
    while (!stopping_) {
      int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) {
        if (stopping_) return;
        continue;
      }
      handle(client);
      ::close(client);
    }
  }

  static std::string lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  void handle(int client) {
    std::string data;
    char buf[4096];
    while (data.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      data.append(buf, static_cast<size_t>(n));
    }
    Request request;
    size_t lineEnd = data.find("\r\n");
    std::string first = data.substr(0, lineEnd);
    size_t s1 = first.find(' '), s2 = first.rfind(' ');
    request.method = first.substr(0, s1);
    request.target = first.substr(s1 + 1, s2 - s1 - 1);
    size_t pos = lineEnd + 2;
    while (true) {
      size_t end = data.find("\r\n", pos);
      if (end == pos || end == std::string::npos) break;
      std::string line = data.substr(pos, end - pos);
      size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string value = line.substr(colon + 1);
        while (!value.empty() && value[0] == ' ') value.erase(0, 1);
        request.headers[lower(line.substr(0, colon))] = value;
      }
      pos = end + 2;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      requests_.push_back(request);
    }
    Response response = handler_(request);
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " X\r\n";
    out += "Content-Length: " + std::to_string(response.body.size()) + "\r\nConnection: close\r\n";
    for (const auto& [k, v] : response.headers) out += k + ": " + v + "\r\n";
    out += "\r\n";
    size_t bodyBytes = response.truncateAfter >= 0 ? static_cast<size_t>(response.truncateAfter) : response.body.size();
    const size_t headerBytes = out.size();
    out += response.body.substr(0, bodyBytes);
    size_t sent = 0;
    while (sent < out.size()) {
      size_t piece = out.size() - sent;
      if (response.pieceBytes > 0 && sent >= headerBytes) {
        piece = std::min(piece, response.pieceBytes);
        std::this_thread::sleep_for(std::chrono::milliseconds(response.pieceMillis));
        if (stopping_) return;
      } else if (response.pieceBytes > 0) {
        piece = headerBytes - sent;
      }
      ssize_t n = ::send(client, out.data() + sent, piece, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += static_cast<size_t>(n);
    }
    // Silent until the time is up or the client hangs up, as a server notices a closed socket.
    for (int waited = 0; waited < response.stallMillis && !stopping_; waited += 10) {
      pollfd watch{client, POLLIN, 0};
      if (::poll(&watch, 1, 10) > 0) {
        char byte;
        if (::recv(client, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) return;
      }
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::string address_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
};

}  // namespace testhub
