#pragma once

#include <optional>
#include <string>

namespace platform::hub {

// Scheme, host and port of an http(s) address.
struct Origin {
  std::string scheme;  // lower case
  std::string host;    // lower case, IPv6 without brackets
  int port = 0;        // explicit or the scheme's default
  bool operator==(const Origin&) const = default;
};

// Parses "scheme://host[:port]/..."; no value for anything but http and https.
std::optional<Origin> originOf(const std::string& url);
bool isLoopbackHost(const std::string& host);

// The model hub's address: $HF_ENDPOINT when it is an http(s) address, else the public hub over
// https; never with a trailing slash.
std::string defaultEndpoint();
constexpr const char* kPublicEndpoint = "https://huggingface.co";

// $HF_TOKEN when set and not empty.
std::optional<std::string> tokenFromEnvironment();

}  // namespace platform::hub
