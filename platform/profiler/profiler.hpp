// What the operating system and the toolchain tell about the running
// process, for the profiler endpoint: CPU profiles, the threads and their
// stacks, function names of program addresses, the command line and the
// allocator's statistics.
//
//   auto p = platform::CPUProfile::Start();     // one at a time per process
//   ... wait the requested seconds ...
//   auto bytes = (*p)->Stop();                  // the legacy CPU-profile format
//   for (auto& t : *platform::Threads(true)) ... platform::SymbolName(t.Stack[0]) ...
//
// CPU profiles come from gperftools' sampling profiler (SIGPROF, every
// thread), which writes the legacy binary format that pprof reads: header,
// samples, trailer, then the process's memory map. The allocator is not
// replaced: its statistics are what the C library reports.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace velm::platform {

class CPUProfile {
 public:
  // Starts sampling. Fails with "a CPU profile is already being taken"
  // while another one runs, or with the profiler's refusal.
  [[nodiscard]] static common::Result<std::unique_ptr<CPUProfile>> Start();
  // Stops sampling and returns the profile. Once only.
  [[nodiscard]] common::Result<std::string> Stop();
  // Stops sampling when Stop was not called.
  ~CPUProfile();
  CPUProfile(const CPUProfile&) = delete;
  CPUProfile& operator=(const CPUProfile&) = delete;

 private:
  explicit CPUProfile(std::string path) : path_(std::move(path)) {}
  std::string path_;
  bool stopped_ = false;
};

// The program's arguments, as it was started.
[[nodiscard]] std::vector<std::string> CommandLine();

struct ThreadInfo {
  int64_t ID = 0;
  std::string Name;
  // Return addresses, innermost first (empty unless asked for, or when the
  // thread did not answer in time).
  std::vector<uintptr_t> Stack;
};

// The threads of the process, by id; with their stacks when `stacks` is
// set (each thread is interrupted briefly by a signal). Blocks for up to
// a second per thread that does not answer: not from the runtime's pool.
[[nodiscard]] common::Result<std::vector<ThreadInfo>> Threads(bool stacks);

// The demangled name of the function that holds `addr` in the program or a
// loaded library; "" when none is known.
[[nodiscard]] std::string SymbolName(uintptr_t addr);

// The C library allocator's statistics, one "name: value" line each.
[[nodiscard]] std::string AllocatorStats();

}  // namespace velm::platform
