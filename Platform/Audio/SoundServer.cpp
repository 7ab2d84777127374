/*
 * Turns libpulse's asynchronous client API into calls that block until the server answers or the
 * answer time runs out. A caller takes the event thread's lock, starts an operation whose callback
 * fills a struct on the caller's stack and signals the loop, and sleeps in waitFor, which gives
 * the lock up meanwhile. Streams share the connection's loop and lock: open waits in the same way
 * for a stream to be ready, and samples then flow through callbacks on the event thread. Those
 * callbacks run with the lock held, so they must not call the blocking methods.
 */
#include "Platform/Audio/SoundServer.h"

#include <pulse/pulseaudio.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>

namespace platform::audio {
namespace {

using Clock = std::chrono::steady_clock;

// A server that accepts the connection but never answers (stopped, hung) must not hold its
// caller forever: every wait for an answer ends after this.
constexpr std::chrono::milliseconds kAnswerTimeout{4000};
// Atomic because several threads may be waiting while a test changes it. waitFor reads it once at
// its start, so a new value counts from the next wait.
std::atomic<int64_t> answerTimeoutMs{kAnswerTimeout.count()};

std::chrono::milliseconds answerTimeout() { return std::chrono::milliseconds(answerTimeoutMs.load()); }

SoundServerError noAnswer(const std::string& what) {
  const int64_t ms = answerTimeoutMs.load();
  char fraction[32];
  std::snprintf(fraction, sizeof fraction, "%g", double(ms) / 1000);
  return SoundServerError("The sound server did not answer within " +
                          (ms % 1000 == 0 ? std::to_string(ms / 1000) : std::string(fraction)) + " s (" + what + ")");
}

// Waits on the event thread's condition until `done` holds; false when the answer time is up
// first. The lock is held by the caller; a timer on the event thread wakes the wait at the end.
template <typename Done>
bool waitFor(pa_threaded_mainloop* loop, Done done) {
  const auto timeout = answerTimeout();
  // Fixed before the timer's own time is worked out, so that a wake from the timer finds the
  // deadline passed.
  const auto deadline = Clock::now() + timeout;
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop);
  timeval when;
  pa_timeval_add(pa_gettimeofday(&when), std::chrono::duration_cast<std::chrono::microseconds>(timeout).count());
  // pa_threaded_mainloop_wait has no timeout of its own: with a silent server nothing else would
  // signal it, and the wait would not end.
  pa_time_event* timer = api->time_new(
      api, &when,
      [](pa_mainloop_api*, pa_time_event*, const timeval*, void* l) {
        pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0);
      },
      loop);
  bool answered = true;
  // The condition is tested before the clock, so an answer already there counts even at the
  // deadline, and `done` runs at least once. The loop is needed because a signal wakes every
  // waiter on this main loop, whichever it was meant for.
  while (!done()) {
    if (Clock::now() >= deadline) {
      answered = false;
      break;
    }
    // Releases the lock while asleep, which lets the event thread run the callbacks, and holds it
    // again on return.
    pa_threaded_mainloop_wait(loop);
  }
  if (timer) api->time_free(timer);
  return answered;
}

// Runs one introspection call and waits for its answer; the lock is held by the caller.
void await(pa_threaded_mainloop* loop, pa_operation* op, const char* what) {
  // Null means libpulse did not start the request. The list methods then give an empty list;
  // callers that must report it test `op` before they come here.
  if (!op) return;
  // Cancelled ends the wait as well as done; libpulse cancels operations when the connection goes
  // down.
  const bool answered = waitFor(loop, [&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
  // Keeps the callback from running later, when the stack struct it points to is gone, so it must
  // come before the throw.
  if (!answered) pa_operation_cancel(op);
  pa_operation_unref(op);
  if (!answered) throw noAnswer(what);
}

// Gathers a list answer, which arrives as one callback per entry and a last one with `eol`
// non-zero. The event thread appends to `items` while the caller sleeps in await.
template <typename Info, typename Out>
struct ListCollector {
  pa_threaded_mainloop* loop;
  std::vector<Out> items;
  std::function<Out(const Info*)> convert;
  static void callback(pa_context*, const Info* info, int eol, void* self) {
    auto* c = static_cast<ListCollector*>(self);
    // `info` is valid during this call alone, so `convert` must copy what it keeps. A negative
    // `eol` (an error) adds nothing, and the entries gathered so far stand.
    if (eol == 0 && info) c->items.push_back(c->convert(info));
    pa_threaded_mainloop_signal(c->loop, 0);
  }
};

std::optional<uint32_t> module(uint32_t owner) {
  return owner == PA_INVALID_INDEX ? std::nullopt : std::optional<uint32_t>(owner);
}

std::string masterOf(const pa_proplist* properties) {
  // Null when the property is not set, and a std::string must not be built from null.
  const char* master = pa_proplist_gets(properties, PA_PROP_DEVICE_MASTER_DEVICE);
  return master ? master : "";
}

}  // namespace

std::chrono::milliseconds setAnswerTimeoutForTests(std::chrono::milliseconds timeout) {
  return std::chrono::milliseconds(answerTimeoutMs.exchange(timeout.count()));
}

// libpulse forbids taking this lock on the event thread, so whatever uses Lock belongs on other
// threads.
SoundServer::Lock::Lock(const SoundServer& server) : loop_(server.loop()) { pa_threaded_mainloop_lock(loop_); }
SoundServer::Lock::~Lock() { pa_threaded_mainloop_unlock(loop_); }

std::shared_ptr<SoundServer> SoundServer::connect(const std::string& clientName) {
  auto server = std::make_shared<SoundServer>();
  // From here on a throw leaves the clean-up to ~SoundServer, which copes with a null loop or
  // context.
  server->loop_ = pa_threaded_mainloop_new();
  if (!server->loop_) throw SoundServerError("Cannot create the sound server's event loop");
  server->context_ = pa_context_new(pa_threaded_mainloop_get_api(server->loop_), clientName.c_str());
  if (!server->context_) throw SoundServerError("Cannot create a sound server context");
  // Set before the event thread starts, so it needs no lock and misses no state change.
  pa_context_set_state_callback(
      server->context_,
      [](pa_context*, void* loop) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(loop), 0); },
      server->loop_);
  if (pa_threaded_mainloop_start(server->loop_) < 0)
    throw SoundServerError("Cannot start the sound server's event loop");
  // Declared after `server`, so on a throw it unlocks before ~SoundServer stops the loop, which
  // must not happen with the lock held.
  Lock hold(*server);
  // NOAUTOSPAWN keeps libpulse from launching a server when none is running.
  if (pa_context_connect(server->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    throw SoundServerError("Cannot reach the sound server: " + server->lastError());
  // Given its value by the first test inside waitFor, which runs even when no time is left.
  pa_context_state_t state;
  const bool answered = waitFor(server->loop_, [&] {
    state = pa_context_get_state(server->context_);
    return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
  });
  if (!answered) throw noAnswer("connecting");
  if (state != PA_CONTEXT_READY) throw SoundServerError("Cannot reach the sound server: " + server->lastError());
  return server;
}

SoundServer::~SoundServer() {
  // Stopping joins the event thread, so no callback can touch the context or onChange_ below. The
  // context goes before the loop because it was built on the loop's API.
  if (loop_) pa_threaded_mainloop_stop(loop_);
  if (context_) {
    pa_context_disconnect(context_);
    pa_context_unref(context_);
  }
  if (loop_) pa_threaded_mainloop_free(loop_);
}

std::string SoundServer::lastError() const { return context_ ? pa_strerror(pa_context_errno(context_)) : "no context"; }

ServerInfo SoundServer::serverInfo() {
  struct State {
    pa_threaded_mainloop* loop;
    ServerInfo info;
    bool done = false;
  } state{loop_, {}, false};
  Lock hold(*this);
  pa_operation* op = pa_context_get_server_info(
      context_,
      [](pa_context*, const pa_server_info* i, void* self) {
        auto* s = static_cast<State*>(self);
        // Null reports a failure; the fields then keep their empty defaults and no error is
        // thrown.
        if (i) {
          s->info.defaultSink = i->default_sink_name ? i->default_sink_name : "";
          s->info.defaultSource = i->default_source_name ? i->default_source_name : "";
          s->info.sampleRate = i->sample_spec.rate;
        }
        s->done = true;
        pa_threaded_mainloop_signal(s->loop, 0);
      },
      &state);
  if (!op) throw SoundServerError("Cannot ask the sound server for its defaults: " + lastError());
  await(loop_, op, "its defaults");
  return state.info;
}

std::vector<DeviceInfo> SoundServer::sinks() {
  ListCollector<pa_sink_info, DeviceInfo> c{loop_, {}, [](const pa_sink_info* i) {
                                              return DeviceInfo{i->index,
                                                                i->name ? i->name : "",
                                                                i->description ? i->description : "",
                                                                i->sample_spec.rate,
                                                                i->sample_spec.channels,
                                                                module(i->owner_module),
                                                                i->monitor_source_name ? i->monitor_source_name : "",
                                                                false,
                                                                masterOf(i->proplist)};
                                            }};
  // Taken after the collector is declared, so it is released before the collector is destroyed.
  Lock hold(*this);
  await(loop_, pa_context_get_sink_info_list(context_, ListCollector<pa_sink_info, DeviceInfo>::callback, &c),
        "its outputs");
  return c.items;
}

std::vector<DeviceInfo> SoundServer::sources() {
  ListCollector<pa_source_info, DeviceInfo> c{loop_, {}, [](const pa_source_info* i) {
                                                return DeviceInfo{i->index,
                                                                  i->name ? i->name : "",
                                                                  i->description ? i->description : "",
                                                                  i->sample_spec.rate,
                                                                  i->sample_spec.channels,
                                                                  module(i->owner_module),
                                                                  "",
                                                                  i->monitor_of_sink != PA_INVALID_INDEX,
                                                                  masterOf(i->proplist)};
                                              }};
  Lock hold(*this);
  await(loop_, pa_context_get_source_info_list(context_, ListCollector<pa_source_info, DeviceInfo>::callback, &c),
        "its inputs");
  return c.items;
}

std::vector<SinkInputInfo> SoundServer::sinkInputs() {
  ListCollector<pa_sink_input_info, SinkInputInfo> c{
      loop_, {}, [](const pa_sink_input_info* i) {
        SinkInputInfo out{i->index, i->sink, std::nullopt, i->corked != 0};
        // The id comes as text, such as "4321", and stays absent when the stream did not set it.
        if (const char* pid = pa_proplist_gets(i->proplist, PA_PROP_APPLICATION_PROCESS_ID))
          out.processId = static_cast<int32_t>(std::atol(pid));
        return out;
      }};
  Lock hold(*this);
  await(loop_,
        pa_context_get_sink_input_info_list(context_, ListCollector<pa_sink_input_info, SinkInputInfo>::callback, &c),
        "its playback streams");
  return c.items;
}

std::vector<ModuleInfo> SoundServer::modules() {
  ListCollector<pa_module_info, ModuleInfo> c{loop_, {}, [](const pa_module_info* i) {
                                                return ModuleInfo{i->index, i->name ? i->name : ""};
                                              }};
  Lock hold(*this);
  await(loop_, pa_context_get_module_info_list(context_, ListCollector<pa_module_info, ModuleInfo>::callback, &c),
        "its modules");
  return c.items;
}

std::vector<uint32_t> SoundServer::clients() {
  ListCollector<pa_client_info, uint32_t> c{loop_, {}, [](const pa_client_info* i) { return i->index; }};
  Lock hold(*this);
  await(loop_, pa_context_get_client_info_list(context_, ListCollector<pa_client_info, uint32_t>::callback, &c),
        "its clients");
  return c.items;
}

uint32_t SoundServer::clientIndex() const {
  Lock hold(*this);
  return pa_context_get_index(context_);
}

uint32_t SoundServer::loadModule(const std::string& name, const std::string& arguments) {
  struct State {
    pa_threaded_mainloop* loop;
    // Stays invalid unless the server answers with an index, so the test after the wait catches a
    // refused load and a lost connection alike.
    uint32_t index = PA_INVALID_INDEX;
  } state{loop_};
  Lock hold(*this);
  pa_operation* op = pa_context_load_module(
      context_, name.c_str(), arguments.c_str(),
      [](pa_context*, uint32_t index, void* self) {
        auto* s = static_cast<State*>(self);
        s->index = index;
        pa_threaded_mainloop_signal(s->loop, 0);
      },
      &state);
  if (!op) throw SoundServerError("Cannot load " + name + ": " + lastError());
  await(loop_, op, "loading a module");
  if (state.index == PA_INVALID_INDEX) throw SoundServerError("Cannot load " + name + ": " + lastError());
  return state.index;
}

void SoundServer::unloadModule(uint32_t index) {
  Lock hold(*this);
  // The success flag is ignored and await returns at once for a null operation, so an index that
  // is already gone raises nothing.
  pa_operation* op = pa_context_unload_module(
      context_, index, [](pa_context*, int, void* l) { pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(l), 0); },
      loop_);
  try {
    await(loop_, op, "unloading a module");
  } catch (const SoundServerError&) {
  }
}

void SoundServer::subscribe(std::function<void(bool, bool)> onChange) {
  Lock hold(*this);
  // Replaced under the lock, since the event thread reads onChange_ while holding it.
  onChange_ = std::move(onChange);
  pa_context_set_subscribe_callback(
      context_,
      [](pa_context*, pa_subscription_event_type_t t, uint32_t, void* self) {
        auto* s = static_cast<SoundServer*>(self);
        // One number packs what changed and how. For 0x22 (sink input, removed) the facility is 2
        // and the kind 0x20, so `onChange` gets (false, true); 0x12, a mere change to a sink
        // input, is dropped.
        const auto facility = t & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
        const auto kind = t & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
        const bool server = facility == PA_SUBSCRIPTION_EVENT_SERVER;
        const bool inputs = facility == PA_SUBSCRIPTION_EVENT_SINK_INPUT && kind != PA_SUBSCRIPTION_EVENT_CHANGE;
        if ((server || inputs) && s->onChange_) s->onChange_(server, inputs);
      },
      this);
  pa_operation* op = pa_context_subscribe(
      context_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SERVER | PA_SUBSCRIPTION_MASK_SINK_INPUT),
      nullptr, nullptr);
  // The server's answer is not waited for; giving up this reference does not cancel the request.
  if (op) pa_operation_unref(op);
}

MonoStream::MonoStream(std::shared_ptr<SoundServer> server, const std::string& name, uint32_t sampleRate,
                       Capture capture)
    : server_(std::move(server)), rate_(sampleRate), onSamples_(std::move(capture.onSamples)) {
  // Callbacks may run before open returns, so onSamples_ is already in place by now.
  open(name, false, capture.device, capture.monitorOf, capture.blockFrames);
}

MonoStream::MonoStream(std::shared_ptr<SoundServer> server, const std::string& name, uint32_t sampleRate,
                       Playback playback)
    : server_(std::move(server)), rate_(sampleRate), render_(std::move(playback.render)) {
  open(name, true, playback.device, std::nullopt, playback.latencyFrames);
}

MonoStream::~MonoStream() { stop(); }

void MonoStream::open(const std::string& name, bool playback, const std::optional<std::string>& device,
                      std::optional<uint32_t> monitorOf, uint32_t frames) {
  if (rate_ == 0 || rate_ > PA_RATE_MAX) throw SoundServerError("Unsupported sample rate " + std::to_string(rate_));
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, rate_, 1};
  SoundServer::Lock hold(*server_);
  stream_ = pa_stream_new(server_->context(), name.c_str(), &spec, nullptr);
  if (!stream_) throw SoundServerError("Cannot create the stream " + name + ": " + server_->lastError());
  pa_stream_set_state_callback(stream_, onState, this);
  // Mono floats take four bytes a frame: 1024 frames give 4096 bytes, and 10 are raised to 64,
  // which gives 256.
  const uint32_t bytes = std::max<uint32_t>(frames, 64) * sizeof(float);
  pa_buffer_attr attr;
  std::memset(&attr, 0xff, sizeof attr);  // -1: the server's choice
  const auto flags = static_cast<pa_stream_flags_t>(PA_STREAM_ADJUST_LATENCY);
  int rc;
  if (playback) {
    attr.tlength = bytes;
    // The default 2048 frames make a buffer of 8192 bytes, refilled in requests of at least 2048
    // bytes, or 512 frames.
    attr.minreq = bytes / 4;
    attr.prebuf = 0;  // start at once; the render callback fills gaps with silence itself
    pa_stream_set_write_callback(stream_, onWrite, this);
    rc = pa_stream_connect_playback(stream_, device ? device->c_str() : nullptr, &attr, flags, nullptr, nullptr);
  } else {
    attr.fragsize = bytes;
    // Must come before the connection is made, which is when it takes effect.
    if (monitorOf) pa_stream_set_monitor_stream(stream_, *monitorOf);
    pa_stream_set_read_callback(stream_, onRead, this);
    rc = pa_stream_connect_record(stream_, device ? device->c_str() : nullptr, &attr, flags);
  }
  // Stays failed when connecting is refused outright, so one test below covers refusal, failure
  // and time-out.
  pa_stream_state_t state = PA_STREAM_FAILED;
  bool answered = true;
  if (rc == 0)
    answered = waitFor(server_->loop(), [&] {
      state = pa_stream_get_state(stream_);
      return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
    });
  // The constructors call open, so a throw skips ~MonoStream and the stream has to be released
  // here. Its callbacks carry `this` and are removed before the object goes away.
  if (state != PA_STREAM_READY) {
    const std::string reason = answered ? server_->lastError() : noAnswer("setting up the stream").what();
    if (!answered) pa_stream_disconnect(stream_);
    pa_stream_set_state_callback(stream_, nullptr, nullptr);
    pa_stream_set_read_callback(stream_, nullptr, nullptr);
    pa_stream_set_write_callback(stream_, nullptr, nullptr);
    pa_stream_unref(stream_);
    stream_ = nullptr;
    throw SoundServerError("Cannot start the stream " + name + (device ? " on " + *device : "") + ": " + reason);
  }
}

std::string MonoStream::deviceName() const {
  SoundServer::Lock hold(*server_);
  // Null after stop, which gives an empty name. The string belongs to libpulse, so it is copied
  // while the lock is held.
  const char* n = stream_ ? pa_stream_get_device_name(stream_) : nullptr;
  return n ? n : "";
}

void MonoStream::stop() {
  // Makes a second call harmless, such as the destructor's after an explicit stop.
  if (!stream_) return;
  SoundServer::Lock hold(*server_);
  // Callbacks run with the lock held, so none is in progress now, and clearing them before it is
  // released means none follows.
  pa_stream_set_state_callback(stream_, nullptr, nullptr);
  pa_stream_set_read_callback(stream_, nullptr, nullptr);
  pa_stream_set_write_callback(stream_, nullptr, nullptr);
  pa_stream_disconnect(stream_);
  pa_stream_unref(stream_);
  stream_ = nullptr;
}

void MonoStream::onState(pa_stream*, void* self) {
  // Wakes the wait in open, which reads the new state itself.
  pa_threaded_mainloop_signal(static_cast<MonoStream*>(self)->server_->loop(), 0);
}

void MonoStream::onRead(pa_stream* stream, size_t, void* self) {
  auto* s = static_cast<MonoStream*>(self);
  const void* data = nullptr;
  size_t bytes = 0;
  // One notification can cover several fragments, so this reads on until the buffer is empty.
  while (pa_stream_readable_size(stream) > 0) {
    if (pa_stream_peek(stream, &data, &bytes) < 0) return;
    // Nothing was handed out, so there is nothing to drop either.
    if (bytes == 0) return;
    // The samples are libpulse's until the drop, so `onSamples` must copy what it keeps. It is not
    // told of a hole.
    if (data && s->onSamples_) s->onSamples_(static_cast<const float*>(data), bytes / sizeof(float));
    pa_stream_drop(stream);  // a hole (no data) is dropped as well
  }
}

void MonoStream::onWrite(pa_stream* stream, size_t bytes, void* self) {
  auto* s = static_cast<MonoStream*>(self);
  while (bytes >= sizeof(float)) {
    void* buffer = nullptr;
    size_t size = bytes;
    // The buffer offered may be smaller than asked for, and the loop then goes on with the rest:
    // 8192 bytes wanted and 4096 offered take two rounds.
    if (pa_stream_begin_write(stream, &buffer, &size) < 0 || !buffer) return;
    size -= size % sizeof(float);
    if (s->render_)
      s->render_(static_cast<float*>(buffer), size / sizeof(float));
    else
      std::memset(buffer, 0, size);
    pa_stream_write(stream, buffer, size, nullptr, 0, PA_SEEK_RELATIVE);
    // The min keeps the unsigned count from wrapping if more was written than was left.
    bytes -= std::min(bytes, size);
  }
}

}  // namespace platform::audio
