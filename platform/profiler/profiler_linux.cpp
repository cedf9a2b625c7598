#include <cxxabi.h>
#include <dirent.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <link.h>
#include <malloc.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gperftools/profiler.h>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "common/random.hpp"
#include "platform/profiler/profiler.hpp"

namespace velm::platform {

namespace {

std::atomic<bool> g_cpuProfiling{false};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// ---- symbols of the program ----

struct Symbol {
  uintptr_t start = 0;
  uintptr_t end = 0;
  size_t name = 0;  // offset of the mangled name in the string tables
};

std::string demangle(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (status != 0 || out == nullptr) return name;
  std::string s(out);
  std::free(out);
  return s;
}

int mainBase(struct dl_phdr_info* info, size_t, void* data) {
  // The first object is the program itself.
  *static_cast<uintptr_t*>(data) = info->dlpi_addr;
  return 1;
}

// The function symbols of the program's own ELF symbol table (static
// functions included, which the dynamic symbols lack), at their run-time
// addresses, sorted. Names stay mangled until one is asked for: a program
// has hundreds of thousands of them, and a stack dump needs a few dozen.
class ProgramSymbols {
 public:
  static const ProgramSymbols& Get() {
    static const ProgramSymbols s;
    return s;
  }

  // The mangled name of the function holding addr, or nullptr.
  [[nodiscard]] const char* Find(uintptr_t addr) const {
    auto it =
        std::upper_bound(syms_.begin(), syms_.end(), addr, [](uintptr_t a, const Symbol& s) { return a < s.start; });
    if (it == syms_.begin()) return nullptr;
    --it;
    return addr < it->end ? names_.c_str() + it->name : nullptr;
  }

 private:
  ProgramSymbols() {
    uintptr_t base = 0;
    dl_iterate_phdr(mainBase, &base);
    std::ifstream f("/proc/self/exe", std::ios::binary);
    Elf64_Ehdr eh{};
    if (!f.read(reinterpret_cast<char*>(&eh), sizeof(eh)) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
        eh.e_ident[EI_CLASS] != ELFCLASS64 || eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shnum > 4096) {
      return;
    }
    std::vector<Elf64_Shdr> sh(eh.e_shnum);
    f.seekg(static_cast<std::streamoff>(eh.e_shoff));
    if (!f.read(reinterpret_cast<char*>(sh.data()), static_cast<std::streamsize>(sh.size() * sizeof(Elf64_Shdr)))) {
      return;
    }
    for (const auto& s : sh) {
      if (s.sh_type != SHT_SYMTAB || s.sh_link >= sh.size() || s.sh_entsize != sizeof(Elf64_Sym)) continue;
      const auto& strs = sh[s.sh_link];
      const size_t namesAt = names_.size();
      std::string names(strs.sh_size, '\0');
      std::vector<Elf64_Sym> syms(s.sh_size / sizeof(Elf64_Sym));
      f.seekg(static_cast<std::streamoff>(strs.sh_offset));
      f.read(names.data(), static_cast<std::streamsize>(names.size()));
      f.seekg(static_cast<std::streamoff>(s.sh_offset));
      f.read(reinterpret_cast<char*>(syms.data()), static_cast<std::streamsize>(syms.size() * sizeof(Elf64_Sym)));
      if (!f) return;
      names.push_back('\0');  // the last name ends inside the table even if the file's lacks its NUL
      names_ += names;
      for (const auto& sym : syms) {
        if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_name >= names.size()) continue;
        const uintptr_t start = base + sym.st_value;
        syms_.push_back({start, start + std::max<uint64_t>(sym.st_size, 1), namesAt + sym.st_name});
      }
    }
    std::sort(syms_.begin(), syms_.end(), [](const Symbol& a, const Symbol& b) { return a.start < b.start; });
  }

  std::string names_;
  std::vector<Symbol> syms_;
};

// ---- stacks of other threads ----

// One request at a time: the thread asked writes its stack here from its
// signal handler.
struct StackRequest {
  std::atomic<pid_t> tid{0};
  std::atomic<int> done{0};
  void* frames[64];
  int count = 0;
};

std::mutex g_stackMutex;
StackRequest g_stack;
const int kStackSignal = SIGRTMIN + 5;

void onStackSignal(int) {
  const int saved = errno;
  // A thread that answers after its request gave up is not the one asked
  // now.
  if (static_cast<pid_t>(syscall(SYS_gettid)) == g_stack.tid.load(std::memory_order_acquire)) {
    g_stack.count = backtrace(g_stack.frames, 64);
    g_stack.done.store(1, std::memory_order_release);
  }
  errno = saved;
}

// Installed once, and kept: a late signal must never meet the default
// action (which ends the process).
bool installStackSignal() {
  static const bool ok = [] {
    struct sigaction sa {};
    sa.sa_handler = onStackSignal;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    return sigaction(kStackSignal, &sa, nullptr) == 0;
  }();
  return ok;
}

}  // namespace

// ---- CPU profiles ----

common::Result<std::unique_ptr<CPUProfile>> CPUProfile::Start() {
  if (g_cpuProfiling.exchange(true)) return common::Fail("a CPU profile is already being taken");
  const std::string path = (std::filesystem::temp_directory_path() /
                            common::Sprintf("velmlive-cpu-%d-%s.prof", getpid(), common::RandomHex(8)))
                               .string();
  if (ProfilerStart(path.c_str()) == 0) {
    g_cpuProfiling = false;
    return common::Fail("the CPU profiler could not start");
  }
  return std::unique_ptr<CPUProfile>(new CPUProfile(path));
}

common::Result<std::string> CPUProfile::Stop() {
  if (stopped_) return common::Fail("the CPU profile was stopped already");
  stopped_ = true;
  ProfilerStop();
  std::string bytes = readFile(path_);
  std::error_code ec;
  std::filesystem::remove(path_, ec);
  g_cpuProfiling = false;
  if (bytes.empty()) return common::Fail("the CPU profile could not be read");
  return bytes;
}

CPUProfile::~CPUProfile() {
  if (!stopped_) (void)Stop();
}

// ---- the process ----

std::vector<std::string> CommandLine() {
  const std::string raw = readFile("/proc/self/cmdline");
  std::vector<std::string> args;
  size_t pos = 0;
  while (pos < raw.size()) {
    const size_t end = raw.find('\0', pos);
    args.push_back(raw.substr(pos, end - pos));
    if (end == std::string::npos) break;
    pos = end + 1;
  }
  return args;
}

common::Result<std::vector<ThreadInfo>> Threads(bool stacks) {
  std::vector<ThreadInfo> out;
  DIR* dir = opendir("/proc/self/task");
  if (dir == nullptr) return common::Fail("cannot list the threads");
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    ThreadInfo t;
    t.ID = std::atoll(e->d_name);
    t.Name = readFile(common::Sprintf("/proc/self/task/%s/comm", e->d_name));
    while (!t.Name.empty() && t.Name.back() == '\n') t.Name.pop_back();
    out.push_back(std::move(t));
  }
  closedir(dir);
  std::sort(out.begin(), out.end(), [](const ThreadInfo& a, const ThreadInfo& b) { return a.ID < b.ID; });
  if (!stacks) return out;

  std::lock_guard lock(g_stackMutex);
  // The unwinder loads itself on first use: not inside a signal handler.
  void* warm[2];
  (void)backtrace(warm, 2);
  if (!installStackSignal()) return common::Fail("cannot install the stack signal");
  const pid_t pid = getpid();
  for (auto& t : out) {
    g_stack.tid.store(0, std::memory_order_release);
    g_stack.done.store(0, std::memory_order_relaxed);
    g_stack.count = 0;
    g_stack.tid.store(static_cast<pid_t>(t.ID), std::memory_order_release);
    if (syscall(SYS_tgkill, pid, static_cast<pid_t>(t.ID), kStackSignal) != 0) continue;
    const auto deadline = common::SteadyClock().Now() + std::chrono::seconds(1);
    while (g_stack.done.load(std::memory_order_acquire) == 0 && common::SteadyClock().Now() < deadline) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    g_stack.tid.store(0, std::memory_order_release);
    if (g_stack.done.load(std::memory_order_acquire) == 0) continue;
    // Frames 0 and 1 are the handler and the signal trampoline.
    for (int i = 2; i < g_stack.count; i++) t.Stack.push_back(reinterpret_cast<uintptr_t>(g_stack.frames[i]));
  }
  return out;
}

std::string SymbolName(uintptr_t addr) {
  if (const char* mangled = ProgramSymbols::Get().Find(addr)) return demangle(mangled);
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(addr), &info) != 0 && info.dli_sname != nullptr) {
    return demangle(info.dli_sname);
  }
  return "";
}

std::string AllocatorStats() {
  const struct mallinfo2 mi = mallinfo2();
  std::string out;
  const auto line = [&](const char* name, size_t v) { out += common::Sprintf("%s: %d\n", name, v); };
  line("arena", mi.arena);
  line("ordblks", mi.ordblks);
  line("smblks", mi.smblks);
  line("hblks", mi.hblks);
  line("hblkhd", mi.hblkhd);
  line("usmblks", mi.usmblks);
  line("fsmblks", mi.fsmblks);
  line("uordblks", mi.uordblks);
  line("fordblks", mi.fordblks);
  line("keepcost", mi.keepcost);
  // What the kernel counts for the process.
  std::istringstream status(readFile("/proc/self/status"));
  for (std::string l; std::getline(status, l);) {
    if (l.starts_with("Vm") || l.starts_with("Rss")) {
      l.erase(std::remove(l.begin(), l.end(), '\t'), l.end());
      out += l + "\n";
    }
  }
  return out;
}

}  // namespace velm::platform
