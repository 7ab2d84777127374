#pragma once
// A sound server of the test's own: a PulseAudio daemon on a private socket with two null sinks,
// "speakers" (the default output) and "mic" (whose monitor is the default input), so that what is
// played can be recorded back without any sound device. The process's PULSE_SERVER points at it
// while it lives.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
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
  };
  explicit PrivateSoundServer(const std::string& extraModules = "") : PrivateSoundServer(Setup{extraModules}) {}
  explicit PrivateSoundServer(const Setup& setup) {
    char pattern[] = "/tmp/sv-pulse-XXXXXX";
    if (!::mkdtemp(pattern)) {
      reason_ = "cannot make a folder for the sound server";
      return;
    }
    dir_ = pattern;
    const std::string socket = dir_ + "/native";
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
    ::setenv("PULSE_SERVER", ("unix:" + socket).c_str(), 1);
    for (int i = 0; i < 100; ++i) {
      try {
        platform::audio::SoundServer::connect("probe");
        ready_ = !setup.devices || warmUp();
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
  // Stops the daemon's process (it keeps its connections but answers nothing) and lets it go on.
  void freeze() const { ::kill(pid_, SIGSTOP); }
  void thaw() const { ::kill(pid_, SIGCONT); }

  // Keeps both null sinks running on silence (an idle sink takes a second to wake) and waits
  // until their monitors deliver.
  bool warmUp() {
    using platform::audio::MonoStream;
    keepAlive_ = platform::audio::SoundServer::connect("keep-alive");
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
    for (int i = 0; i < 300 && flowing < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    probes.clear();
    return flowing == 2;
  }
  const std::string& reason() const { return reason_; }
  const std::string& folder() const { return dir_; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  bool ready_ = false;
  std::string reason_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::shared_ptr<platform::audio::SoundServer> keepAlive_;
  std::vector<std::unique_ptr<platform::audio::MonoStream>> silent_;
};

}  // namespace testaudio
