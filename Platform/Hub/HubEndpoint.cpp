/*
 * Splits http and https addresses into scheme, host and port, so that two of them can be compared
 * as origins, and takes the hub's address and token from the environment. The address goes through
 * the same parser before it is used, so one that does not parse falls back to the public hub.
 */
#include "Platform/Hub/HubEndpoint.h"

#include <cstdlib>

namespace platform::hub {

namespace {

std::string lower(std::string s) {
  // Changes ASCII letters only, so the result does not depend on the locale.
  for (auto& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

}  // namespace

std::optional<Origin> originOf(const std::string& url) {
  auto schemeEnd = url.find("://");
  if (schemeEnd == std::string::npos) return std::nullopt;
  Origin o;
  o.scheme = lower(url.substr(0, schemeEnd));
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  size_t start = schemeEnd + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  // User information never names the host.
  if (auto at = authority.rfind('@'); at != std::string::npos) authority = authority.substr(at + 1);
  std::string portText;
  if (!authority.empty() && authority[0] == '[') {
    auto close = authority.find(']');
    if (close == std::string::npos) return std::nullopt;
    o.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      portText = authority.substr(close + 2);
    }
  } else {
    auto colon = authority.find(':');
    o.host = authority.substr(0, colon);
    if (colon != std::string::npos) portText = authority.substr(colon + 1);
  }
  if (o.host.empty()) return std::nullopt;
  o.host = lower(o.host);
  if (portText.empty()) {
    o.port = o.scheme == "https" ? 443 : 80;
  } else {
    // Five digits at most keep the sum below from overflowing; 99999 still fits an int and fails
    // the range check.
    if (portText.size() > 5) return std::nullopt;
    int port = 0;
    for (char c : portText) {
      if (c < '0' || c > '9') return std::nullopt;
      port = port * 10 + (c - '0');
    }
    if (port < 1 || port > 65535) return std::nullopt;
    o.port = port;
  }
  return o;
}

bool isLoopbackHost(const std::string& host) {
  return host == "localhost" || host == "::1" || host.rfind("127.", 0) == 0;
}

std::string defaultEndpoint() {
  const char* env = std::getenv("HF_ENDPOINT");
  std::string endpoint = env && *env && originOf(env) ? env : kPublicEndpoint;
  while (!endpoint.empty() && endpoint.back() == '/') endpoint.pop_back();
  return endpoint;
}

std::optional<std::string> tokenFromEnvironment() {
  const char* env = std::getenv("HF_TOKEN");
  if (!env || !*env) return std::nullopt;
  return std::string(env);
}

}  // namespace platform::hub
