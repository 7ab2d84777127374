#pragma once
// What another process has used and was started with, read from /proc.
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

namespace testprocess {

// How a process ended, from its wait status: "exit N" or "signal N".
inline std::string ending(int waitStatus) {
  if (WIFSIGNALED(waitStatus)) return "signal " + std::to_string(WTERMSIG(waitStatus));
  return "exit " + std::to_string(WEXITSTATUS(waitStatus));
}

// Processor time (user plus system, every thread) the process has used so far, in clock ticks;
// -1 when its stat file cannot be read.
inline long long cpuTicks(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t name = stat.rfind(')');  // the command name may hold spaces and parentheses
  if (name == std::string::npos) return -1;
  std::istringstream fields(stat.substr(name + 1));
  std::string field;
  long long user = -1, system = -1;
  // After the name: state is field 3, utime field 14, stime field 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) user = std::stoll(field);
    if (i == 15) system = std::stoll(field);
  }
  return user < 0 || system < 0 ? -1 : user + system;
}

// Clock ticks the process uses while the caller waits `pause`; -1 when they cannot be read.
inline long long ticksUsedDuring(int pid, std::chrono::milliseconds pause) {
  const long long before = cpuTicks(pid);
  std::this_thread::sleep_for(pause);
  const long long after = cpuTicks(pid);
  return before < 0 || after < 0 ? -1 : after - before;
}

// The value of `name` in the environment the process's program was started with.
inline std::optional<std::string> environmentVariable(int pid, const std::string& name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  while (std::getline(in, entry, '\0'))
    if (entry.compare(0, name.size() + 1, name + "=") == 0) return entry.substr(name.size() + 1);
  return std::nullopt;
}

// Whether one of the process's threads waits in read() on its descriptor `fd` (a thread that is
// running, or blocked in another call, does not count).
inline bool waitsToRead(int pid, int fd) {
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(task.path() / "syscall");
    long number = -1;
    std::string first;
    if (in >> number >> first && number == SYS_read && std::strtol(first.c_str(), nullptr, 16) == fd) return true;
  }
  return false;
}

// The process's peak resident size so far (VmHWM: since its program started, file pages it mapped
// included), in bytes; -1 when it cannot be read.
inline long long peakResidentBytes(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6)) * 1024;
  return -1;
}

// Whether the process has a mapping of the file at `path` (its name as the process opened it).
inline bool mapsFile(int pid, const std::string& path) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/maps");
  for (std::string line; std::getline(in, line);)
    if (line.size() > path.size() && line.ends_with(" " + path)) return true;
  return false;
}

// Caps the process's address space at what it has mapped now plus `room` bytes (its soft limit;
// the hard one stays unlimited so that liftAddressSpaceLimit can undo it). False when the cap
// cannot be set.
inline bool capAddressSpace(int pid, unsigned long long room) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmSize:", 0) == 0) {
      const rlimit cap{static_cast<rlim_t>(std::stoull(line.substr(7)) * 1024 + room), RLIM_INFINITY};
      return ::prlimit(pid, RLIMIT_AS, &cap, nullptr) == 0;
    }
  return false;
}
inline bool liftAddressSpaceLimit(int pid) {
  const rlimit none{RLIM_INFINITY, RLIM_INFINITY};
  return ::prlimit(pid, RLIMIT_AS, &none, nullptr) == 0;
}

}  // namespace testprocess
