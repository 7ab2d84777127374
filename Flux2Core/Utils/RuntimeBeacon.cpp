/*
 * Publishes the progress of a running task as a JSON file that other processes can read. When the
 * beacon is on, begin prepares the folder, clears files left by dead processes and hands out a
 * Session whose constructor writes the first manifest. Each update rewrites the whole file, and
 * ending or destroying the session removes it. The process-wide switches and each session's state
 * have their own mutexes, so calls may come from several threads.
 */
#include "Flux2Core/Utils/RuntimeBeacon.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <random>

#include "Platform/Files/AtomicFile.h"
#include "Platform/Files/FileError.h"
#include "Platform/Files/InputFile.h"
#include "Platform/Hub/UserFolders.h"

namespace fs = std::filesystem;

namespace flux2 {

namespace {

struct Switches {
  std::mutex enabledLock;
  bool enabled = false;
  std::mutex directoryLock;
  std::optional<fs::path> directoryOverride;
};

Switches& switches() {
  // Allocated once and never deleted, so the switches and their mutexes remain usable while other
  // static objects are destroyed at exit.
  static Switches* s = new Switches();
  return *s;
}

int64_t now() {
  using namespace std::chrono;
  return duration_cast<seconds>(system_clock::now().time_since_epoch()).count();
}

std::string randomTag() {
  std::random_device rd;
  // Eight hex digits for a 32-bit value plus the terminating null. The upper-case, zero-padded
  // form is what isManifestName accepts, so the two must change together.
  char buf[9];
  std::snprintf(buf, sizeof buf, "%08X", static_cast<unsigned>(rd()));
  return buf;
}

// Written beside the target and renamed over it, so a reader never sees a partial file.
void writeAtomically(const fs::path& target, const std::string& text) {
  try {
    platform::files::AtomicFile file(target.string(), platform::files::TemporaryName::hiddenUnique);
    file.write(text.data(), text.size());
    file.commit();
  } catch (const platform::files::FileError&) {
    // A beacon that cannot be written is only missing; the run goes on.
  }
}

// A manifest this beacon wrote: our runtime and display name, a pid and a task.
bool isOurManifest(const fs::path& file) {
  const auto contents = platform::files::InputFile::tryReadText(file);
  if (!contents) return false;
  // With exceptions turned off, malformed JSON comes back as a discarded value, which is not an
  // object and fails the next test.
  auto parsed = nlohmann::json::parse(*contents, nullptr, false);
  if (!parsed.is_object()) return false;
  auto text = [&](const char* key, const char* expected) {
    auto it = parsed.find(key);
    return it != parsed.end() && it->is_string() && *it == expected;
  };
  return text("runtime", "Veltrane") && text("displayName", "FLUX.2") && parsed.contains("pid") &&
         parsed["pid"].is_number_integer();
}

}  // namespace

std::string RuntimeBeacon::iso8601(int64_t seconds) {
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // gmtime_r fills the caller's tm, unlike gmtime with its shared buffer, so threads can format
  // dates at once. The result is UTC, as the Z suffix says: 0 becomes 1970-01-01T00:00:00Z.
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string RuntimeBeacon::Manifest::encoded() const {
  nlohmann::json o = nlohmann::json::object();  // keys come out sorted
  o["version"] = version;
  o["pid"] = pid;
  o["runtime"] = runtime;
  o["displayName"] = displayName;
  o["task"] = task;
  if (model) o["model"] = *model;
  if (phase) o["phase"] = *phase;
  if (step) o["step"] = *step;
  if (totalSteps) o["totalSteps"] = *totalSteps;
  o["startedAt"] = iso8601(startedAt);
  o["updatedAt"] = iso8601(updatedAt);
  return o.dump();
}

RuntimeBeacon::Session::Session(fs::path fileURL, Manifest manifest)
    : fileURL_(std::move(fileURL)), manifest_(std::move(manifest)) {
  std::lock_guard<std::mutex> guard(lock_);
  writeLocked();
}

RuntimeBeacon::Session::~Session() { end(); }

// The caller must hold lock_. The mutex is not recursive, so locking it again here would deadlock;
// holding it also keeps writes in the same order as the changes to manifest_.
void RuntimeBeacon::Session::writeLocked() { writeAtomically(fileURL_, manifest_.encoded()); }

void RuntimeBeacon::Session::update(const std::string& phase, std::optional<int64_t> step,
                                    std::optional<int64_t> totalSteps) {
  std::lock_guard<std::mutex> guard(lock_);
  // A late update would otherwise write the file again after end() had removed it, leaving a
  // manifest for a finished task.
  if (ended_) return;
  manifest_.phase = phase;
  // Both counters are replaced even when absent, so a phase reported without steps drops those of
  // the phase before it.
  manifest_.step = step;
  manifest_.totalSteps = totalSteps;
  manifest_.updatedAt = now();
  writeLocked();
}

void RuntimeBeacon::Session::end() {
  std::lock_guard<std::mutex> guard(lock_);
  // Makes ending idempotent: the destructor calls end() again after an explicit call, and the
  // second one does nothing.
  if (ended_) return;
  ended_ = true;
  std::error_code ec;
  fs::remove(fileURL_, ec);
}

RuntimeBeacon::Manifest RuntimeBeacon::Session::manifest() const {
  std::lock_guard<std::mutex> guard(lock_);
  return manifest_;
}

bool RuntimeBeacon::isEnabled() {
  auto& s = switches();
  std::lock_guard<std::mutex> guard(s.enabledLock);
  return s.enabled;
}

void RuntimeBeacon::setEnabled(bool enabled) {
  auto& s = switches();
  std::lock_guard<std::mutex> guard(s.enabledLock);
  s.enabled = enabled;
}

fs::path RuntimeBeacon::directory() {
  auto& s = switches();
  {
    // The lock covers just the copy of the override and is released before the platform folder is
    // looked up.
    std::lock_guard<std::mutex> guard(s.directoryLock);
    if (s.directoryOverride) return *s.directoryOverride;
  }
  return platform::userDataDirectory() / "ai-runtime-beacons";
}

void RuntimeBeacon::setDirectoryOverride(std::optional<fs::path> directory) {
  auto& s = switches();
  std::lock_guard<std::mutex> guard(s.directoryLock);
  s.directoryOverride = std::move(directory);
}

// Accepts names such as "123-0A1B2C3D.json": digits up to the first dash, then exactly 13
// characters, eight of them upper-case hex. A missing pid, lower-case hex or a longer tail is
// refused, so the sweep passes over such files.
bool RuntimeBeacon::isManifestName(const std::string& name) {
  auto dash = name.find('-');
  if (dash == 0 || dash == std::string::npos) return false;
  for (size_t i = 0; i < dash; ++i)
    if (name[i] < '0' || name[i] > '9') return false;
  std::string rest = name.substr(dash + 1);
  if (rest.size() != 8 + 5 || rest.compare(8, 5, ".json") != 0) return false;
  for (size_t i = 0; i < 8; ++i) {
    char c = rest[i];
    if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

void RuntimeBeacon::sweepStale(const fs::path& folder) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return;
  const pid_t self = ::getpid();
  for (; it != end; it.increment(ec)) {
    if (ec) return;
    std::string name = it->path().filename().string();
    if (!isManifestName(name)) continue;
    long long pid = std::strtoll(name.c_str(), nullptr, 10);
    // A pid of 0 or below would make kill() address process groups, and a larger value would not
    // fit pid_t; digits too long for strtoll saturate and are caught here too. Files of this
    // process are skipped because its other sessions may still be open.
    if (pid <= 0 || pid > 0x7fffffff || pid == self) continue;
    // Signal 0 delivers nothing and only tests whether the process exists. Success means it is
    // alive, and an error such as EPERM means it exists but may not be signalled, so only ESRCH
    // lets the removal go on.
    if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    // The name alone does not prove where a file came from, so its content is checked before it is
    // deleted.
    if (!isOurManifest(it->path())) continue;
    std::error_code removeError;
    fs::remove(it->path(), removeError);
  }
}

std::shared_ptr<RuntimeBeacon::Session> RuntimeBeacon::begin(const std::string& task,
                                                             const std::optional<std::string>& model) {
  const char* env = std::getenv("FLUX2_RUNTIME_BEACON");
  bool on = isEnabled() || (env && std::string(env) == "1");
  if (!on) return nullptr;
  fs::path folder = directory();
  // The error is dropped on purpose: without a folder the sweep returns at once, and the caller
  // still gets a session.
  std::error_code ec;
  fs::create_directories(folder, ec);
  sweepStale(folder);
  Manifest manifest;
  manifest.pid = static_cast<int32_t>(::getpid());
  manifest.task = task;
  manifest.model = model;
  manifest.startedAt = manifest.updatedAt = now();
  // The pid lets a later sweep find the owner, and the random tag keeps several sessions of one
  // process in separate files.
  fs::path file = folder / (std::to_string(manifest.pid) + "-" + randomTag() + ".json");
  return std::make_shared<Session>(file, std::move(manifest));
}

}  // namespace flux2
