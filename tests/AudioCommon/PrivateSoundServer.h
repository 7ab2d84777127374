#pragma once
// A sound server of the test's own: a PulseAudio daemon on a private socket with two null sinks,
// "speakers" (the default output) and "mic" (whose monitor is the default input), so that what is
// played can be recorded back without any sound device. The process's PULSE_SERVER points at it
// while it lives.
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Audio/SoundServer.h"

extern char** environ;

namespace testaudio {

class PrivateSoundServer {
 public:
  struct Setup {
    std::string extraModules;         // lines of the start-up script
    bool devices = true;              // the two null sinks; without them the server has no input or output
    bool allowModuleLoading = true;   // whether clients may load modules
    // Clients reach the daemon through a relay of this process that freeze() stops: a server that
    // hangs, whatever else signals the daemon.
    bool freezable = false;
  };
  explicit PrivateSoundServer(const std::string& extraModules = "") : PrivateSoundServer(Setup{extraModules}) {}
  explicit PrivateSoundServer(const Setup& setup) {
    char pattern[] = "/tmp/sv-pulse-XXXXXX";
    if (!::mkdtemp(pattern)) {
      reason_ = "cannot make a folder for the sound server";
      return;
    }
    dir_ = pattern;
    const std::string socket = dir_ + (setup.freezable ? "/daemon" : "/native");
    {
      std::ofstream script(dir_ + "/server.pa");
      if (setup.devices)
        script << "load-module module-null-sink sink_name=speakers rate=48000\n"
               << "load-module module-null-sink sink_name=mic rate=48000\n"
               << "set-default-sink speakers\n"
               << "set-default-source mic.monitor\n";
      script << setup.extraModules << "load-module module-native-protocol-unix socket=" << socket
             << " auth-anonymous=1\n";
    }
    for (const char* name : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PULSE_STATE_PATH", "HOME"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    ::setenv("PULSE_RUNTIME_PATH", dir_.c_str(), 1);
    ::setenv("PULSE_STATE_PATH", dir_.c_str(), 1);
    ::setenv("HOME", dir_.c_str(), 1);
    const std::string scriptPath = dir_ + "/server.pa";
    const char* argv[] = {"pulseaudio",
                          "-n",
                          "--daemonize=no",
                          "--exit-idle-time=-1",
                          "--system=false",
                          "--disallow-exit",
                          "--disable-shm=yes",
                          "--log-target=stderr",
                          "--log-level=error",
                          setup.allowModuleLoading ? "--disallow-module-loading=no" : "--disallow-module-loading=yes",
                          "-F",
                          scriptPath.c_str(),
                          nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, (dir_ + "/server.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int rc = ::posix_spawnp(&pid_, "pulseaudio", &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) {
      pid_ = -1;
      reason_ = "pulseaudio cannot be started (is the pulseaudio package installed?)";
      return;
    }
    if (setup.freezable && !startRelay(socket)) {
      reason_ = "cannot start the relay to the sound server";
      return;
    }
    ::setenv("PULSE_SERVER", ("unix:" + dir_ + "/native").c_str(), 1);
    // A busy machine can take seconds to start the daemon and wake its sinks.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
      try {
        platform::audio::SoundServer::connect("probe");
        ready_ = !setup.devices || warmUp(deadline);
        if (!ready_) reason_ = "the private pulseaudio daemon's null sinks do not run";
        return;
      } catch (...) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
    }
    std::ifstream log(dir_ + "/server.log");
    std::string first;
    std::getline(log, first);
    reason_ = "the private pulseaudio daemon did not come up: " + first;
  }

  ~PrivateSoundServer() {
    thaw();
    silent_.clear();
    keepAlive_.reset();
    stopRelay();
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) != pid_; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    for (const auto& [name, value] : saved_) {
      if (value)
        ::setenv(name.c_str(), value->c_str(), 1);
      else
        ::unsetenv(name.c_str());
    }
    std::error_code ec;
    if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
  }

  bool ready() const { return ready_; }
  // With a freezable set-up: from now on nothing passes between the clients and the daemon (the
  // connections stay open, new ones are not taken), until thaw().
  void freeze() { setFrozen(true); }
  void thaw() { setFrozen(false); }

  // Keeps both null sinks running on silence (an idle sink takes a second to wake) and waits
  // until their monitors deliver.
  bool warmUp(std::chrono::steady_clock::time_point deadline) {
    using platform::audio::MonoStream;
    keepAlive_ = platform::audio::SoundServer::connect("keep-alive");
    silent_.clear();
    std::atomic<int> flowing{0};
    std::vector<std::unique_ptr<MonoStream>> probes;
    for (const char* sink : {"speakers", "mic"}) {
      MonoStream::Playback silence;
      silence.device = sink;
      silence.render = [](float* out, size_t n) { std::fill(out, out + n, 0.0f); };
      silent_.push_back(std::make_unique<MonoStream>(keepAlive_, "silence", 48000, silence));
      MonoStream::Capture probe;
      probe.device = std::string(sink) + ".monitor";
      auto seen = std::make_shared<std::atomic<bool>>(false);
      probe.onSamples = [seen, &flowing](const float*, size_t n) {
        if (n && !seen->exchange(true)) ++flowing;
      };
      probes.push_back(std::make_unique<MonoStream>(keepAlive_, "probe", 16000, probe));
    }
    while (flowing < 2 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    probes.clear();
    return flowing == 2;
  }
  const std::string& reason() const { return reason_; }
  const std::string& folder() const { return dir_; }

 private:
  // Listens where the clients connect and passes every byte on to the daemon's own socket and
  // back (the daemon shares no memory with its clients, so the sockets carry everything).
  bool startRelay(const std::string& daemonSocket) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = dir_ + "/native";
    if (path.size() >= sizeof address.sun_path || daemonSocket.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 16) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0)
      return false;
    relay_ = std::thread([this, daemonSocket] { relay(daemonSocket); });
    return true;
  }

  void stopRelay() {
    if (relay_.joinable()) {
      {
        std::lock_guard<std::mutex> hold(relayLock_);
        quitting_ = true;
      }
      wakeRelay();
      relay_.join();
    }
    for (int fd : {listener_, wake_[0], wake_[1]})
      if (fd >= 0) ::close(fd);
  }

  void wakeRelay() {
    const char c = 0;
    if (::write(wake_[1], &c, 1) < 0) return;
  }

  // Returns once the relay has taken the new state: nothing passes after a freeze() returns.
  void setFrozen(bool frozen) {
    if (!relay_.joinable()) return;
    std::unique_lock<std::mutex> hold(relayLock_);
    frozen_ = frozen;
    const uint64_t asked = ++asked_;
    hold.unlock();
    wakeRelay();
    hold.lock();
    taken_.wait(hold, [&] { return seen_ >= asked; });
  }

  void relay(const std::string& daemonSocket) {
    std::vector<std::pair<int, int>> pairs;  // a client and its connection to the daemon
    std::vector<char> buffer(1 << 16);
    const auto passOn = [&](int from, int to) {
      const ssize_t got = ::read(from, buffer.data(), buffer.size());
      if (got <= 0) return false;
      for (ssize_t sent = 0; sent < got;) {
        const ssize_t n = ::send(to, buffer.data() + sent, static_cast<size_t>(got - sent), MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += n;
      }
      return true;
    };
    for (;;) {
      bool frozen;
      {
        std::lock_guard<std::mutex> hold(relayLock_);
        if (quitting_) break;
        frozen = frozen_;
        seen_ = asked_;
      }
      taken_.notify_all();
      std::vector<pollfd> watched{{wake_[0], POLLIN, 0}};
      if (!frozen) {
        watched.push_back({listener_, POLLIN, 0});
        for (const auto& [client, daemon] : pairs) {
          watched.push_back({client, POLLIN, 0});
          watched.push_back({daemon, POLLIN, 0});
        }
      }
      if (::poll(watched.data(), watched.size(), -1) < 0) continue;
      if (watched[0].revents) {
        char drained[64];
        if (::read(wake_[0], drained, sizeof drained) < 0) break;
        continue;  // the state is read again first
      }
      if (frozen) continue;
      if (watched[1].revents & POLLIN) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int daemon = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path, daemonSocket.c_str(), daemonSocket.size() + 1);
        if (client >= 0 && daemon >= 0 &&
            ::connect(daemon, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
          pairs.emplace_back(client, daemon);
        } else {
          if (client >= 0) ::close(client);
          if (daemon >= 0) ::close(daemon);
        }
      }
      std::vector<std::pair<int, int>> open;
      for (size_t i = 0; i < pairs.size(); ++i) {
        const auto [client, daemon] = pairs[i];
        bool alive = true;
        if (2 + 2 * i + 1 < watched.size()) {
          if (watched[2 + 2 * i].revents) alive = passOn(client, daemon);
          if (alive && watched[3 + 2 * i].revents) alive = passOn(daemon, client);
        }
        if (alive) {
          open.emplace_back(client, daemon);
        } else {
          ::close(client);
          ::close(daemon);
        }
      }
      pairs.swap(open);
    }
    for (const auto& [client, daemon] : pairs) {
      ::close(client);
      ::close(daemon);
    }
  }

  std::string dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string reason_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::shared_ptr<platform::audio::SoundServer> keepAlive_;
  std::vector<std::unique_ptr<platform::audio::MonoStream>> silent_;

  int listener_ = -1;
  int wake_[2] = {-1, -1};
  std::thread relay_;
  std::mutex relayLock_;
  std::condition_variable taken_;
  bool frozen_ = false, quitting_ = false;
  uint64_t asked_ = 0, seen_ = 0;
};

}  // namespace testaudio
