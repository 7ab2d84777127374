#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_stream;

namespace platform::audio {

// A failure of the sound server or one of its streams; the message names what failed and the
// server's own reason.
class SoundServerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ServerInfo {
  std::string defaultSink;
  std::string defaultSource;
  uint32_t sampleRate = 0;  // the server's default
};

struct DeviceInfo {
  uint32_t index = 0;
  std::string name;
  std::string description;
  uint32_t sampleRate = 0;
  uint32_t channels = 0;
  std::optional<uint32_t> ownerModule;
  std::string monitorSource;  // sinks only
  bool isMonitor = false;     // sources only: the monitor of a sink
  std::string masterDevice;   // a filter's device ("device.master_device"): the device it works on
};

struct SinkInputInfo {
  uint32_t index = 0;
  uint32_t sink = 0;
  std::optional<int32_t> processId;  // from the stream's "application.process.id"
  bool corked = false;
};

struct ModuleInfo {
  uint32_t index = 0;
  std::string name;
};

// How long every wait for the sound server's answer lasts (4 s); gives the one before. For tests
// of a server that never answers, which would otherwise wait out the full time at each step.
std::chrono::milliseconds setAnswerTimeoutForTests(std::chrono::milliseconds timeout);

// One connection to the sound server ($PULSE_SERVER, else the user's default), with its own
// event thread (libpulse's threaded main loop). Stream callbacks run on that thread. Every wait
// for the server's answer (connecting, a question, a stream's set-up) ends after a few seconds
// with SoundServerError, so a server that accepts connections but never answers holds no caller.
class SoundServer : public std::enable_shared_from_this<SoundServer> {
 public:
  // Throws SoundServerError when no server answers.
  static std::shared_ptr<SoundServer> connect(const std::string& clientName);
  ~SoundServer();
  SoundServer(const SoundServer&) = delete;
  SoundServer& operator=(const SoundServer&) = delete;

  ServerInfo serverInfo();
  std::vector<DeviceInfo> sinks();
  std::vector<DeviceInfo> sources();
  std::vector<SinkInputInfo> sinkInputs();
  std::vector<ModuleInfo> modules();
  // The indices of the connections the server has now (each process's, this one's included).
  std::vector<uint32_t> clients();
  // This connection's index among them; no later connection is given it while the server runs.
  uint32_t clientIndex() const;
  // Loads a module of the server with its arguments and gives its index. Throws
  // SoundServerError with the server's reason.
  uint32_t loadModule(const std::string& name, const std::string& arguments);
  // Unloads a module; quiet when it is gone already or the server does not answer.
  void unloadModule(uint32_t index);
  // Calls `onChange` on the event thread whenever the default sink or source changes, or a
  // playback stream comes or goes (`sinkInputs` true).
  void subscribe(std::function<void(bool serverChanged, bool sinkInputs)> onChange);

  pa_threaded_mainloop* loop() const { return loop_; }
  pa_context* context() const { return context_; }
  std::string lastError() const;

  // Holds the event thread's lock (needed around every libpulse call from another thread).
  class Lock {
   public:
    explicit Lock(const SoundServer& server);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  SoundServer() = default;

 private:
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  std::function<void(bool, bool)> onChange_;
};

// A mono 32-bit float stream, capture or playback, at a rate the caller picks (the server
// converts). Capture hands each block to `onSamples`; playback asks `render` to fill each block
// and never allocates itself. Both callbacks run on the server's event thread.
class MonoStream {
 public:
  struct Capture {
    std::optional<std::string> device;  // a source; the default when absent
    std::optional<uint32_t> monitorOf;  // record only this playback stream (a sink input)
    uint32_t blockFrames = 1024;
    std::function<void(const float* samples, size_t count)> onSamples;
  };
  struct Playback {
    std::optional<std::string> device;  // a sink; the default when absent
    uint32_t latencyFrames = 2048;
    std::function<void(float* out, size_t count)> render;
  };

  // Throws SoundServerError when the stream cannot be made ready.
  MonoStream(std::shared_ptr<SoundServer> server, const std::string& name, uint32_t sampleRate, Capture capture);
  MonoStream(std::shared_ptr<SoundServer> server, const std::string& name, uint32_t sampleRate, Playback playback);
  ~MonoStream();
  MonoStream(const MonoStream&) = delete;
  MonoStream& operator=(const MonoStream&) = delete;

  uint32_t sampleRate() const { return rate_; }
  // The device the server connected the stream to.
  std::string deviceName() const;
  // Stops the stream; no callback runs after it returns.
  void stop();

 private:
  void open(const std::string& name, bool playback, const std::optional<std::string>& device,
            std::optional<uint32_t> monitorOf, uint32_t frames);
  static void onRead(pa_stream* stream, size_t bytes, void* self);
  static void onWrite(pa_stream* stream, size_t bytes, void* self);
  static void onState(pa_stream* stream, void* self);

  std::shared_ptr<SoundServer> server_;
  uint32_t rate_;
  pa_stream* stream_ = nullptr;
  std::function<void(const float*, size_t)> onSamples_;
  std::function<void(float*, size_t)> render_;
};

}  // namespace platform::audio
