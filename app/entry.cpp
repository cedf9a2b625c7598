#include "app/entry.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <set>
#include <thread>

#include "app/components.hpp"
#include "app/crash_log.hpp"
#include "app/supervisor.hpp"
#include "app/ui.hpp"
#include "app/version.hpp"
#include "common/format.hpp"
#include "internal/core/core.hpp"
#include "internal/selfupdate/swap.hpp"
#include "platform/prompter.hpp"
#include "platform/single_instance.hpp"
#include "platform/supervised_child.hpp"

namespace velm::app {

namespace fs = std::filesystem;

namespace {

std::atomic<bool> g_background{false};

std::string Getenv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  return v != nullptr ? v : "";
}

// The folder of the program file, or "" when its path is unknown.
std::string ProgramFolder() {
  auto exe = platform::ExecutablePath();
  return exe ? fs::path(*exe).parent_path().string() : std::string();
}

std::string CrashLogPath() {
  const std::string folder = ProgramFolder();
  return folder.empty() ? std::string() : folder + "/" + std::string(kCrashLogName);
}

}  // namespace

std::vector<Worker>& Workers() {
  // The NDI and sound workers join this table when they are built.
  static std::vector<Worker> workers = {{"ndi-worker", nullptr}, {"sound-worker", nullptr}};
  return workers;
}

EntryArgs ParseEntryArgs(const std::vector<std::string>& args) {
  EntryArgs out;
  for (const auto& a : args) {
    if (a == "--ensure" || a == "--background") {
      out.Background = true;
      if (a == "--ensure") out.Ensure = true;
      continue;
    }
    if (!a.empty() && a[0] == '-') out.OneShot = true;
    out.Core.push_back(a);
  }
  return out;
}

bool StartedInBackground() { return g_background.load(); }

bool OwnConsole() { return Getenv(kOwnConsoleVariable) == "1"; }

void WaitIfOwnConsole() {
  if (!OwnConsole()) return;
  std::cout << "\nPress Enter to close." << std::endl;
  std::string line;
  std::getline(std::cin, line);
}

const std::vector<std::string>& LegacyPrograms() {
  static const std::vector<std::string> names = {"relaynox.exe", "frpc.exe"};
  return names;
}

void StopLegacyPrograms() {
  const auto found = platform::FindProcesses(LegacyPrograms());
  if (found.empty()) return;
  std::set<std::string> distinct;
  std::string names;
  for (const auto& p : found) {
    if (distinct.insert(p.Name).second) names += (names.empty() ? "" : ", ") + p.Name;
  }
  const std::string text = common::Sprintf(
      "These programs are running: %s.\n\n%s replaces them, and they use the same ports and the same tunnel ports "
      "on the VPS, so they must be stopped.\n\nStop them now?",
      names, "VELM Live");
  const int answer =
      platform::DesktopPrompter().Ask("VELM Live", text, {{platform::kButtonYes, "Yes"}, {platform::kButtonNo, "No"}});
  if (answer != platform::kButtonYes) return;
  for (const auto& p : found) platform::KillProcess(p.Pid);
}

void RemoveAutostart() {
  // The log-in entries of older versions (a Run value, a scheduled task)
  // exist only on Windows; their files beside the program exist anywhere.
  const std::string folder = ProgramFolder();
  if (folder.empty()) return;
  std::error_code ec;
  fs::remove(folder + "/norix-watchdog.vbs", ec);
  fs::remove(folder + "/norix.quit", ec);
}

namespace {

// The parent: a short-lived signaller or the supervisor.
int RunParent(const std::vector<std::string>& args, const EntryArgs& parsed) {
  if (parsed.Ensure) {
    RemoveAutostart();
    return 0;
  }
  auto lock = platform::SingleInstance::Acquire(kInstanceName);
  if (lock && !*lock) {
    platform::SingleInstance::RequestShow(kInstanceName);
    return 0;
  }
  // The lock could not be made (no runtime folder): this copy supervises
  // without it rather than not at all.
  auto exe = platform::ExecutablePath();
  if (!exe) {
    platform::DesktopPrompter().Ask("VELM Live", "unable to find the executable: " + std::string(exe.error().Message()),
                                    {{platform::kButtonOK, "OK"}});
    return 1;
  }
  StopLegacyPrograms();
  std::thread(RemoveAutostart).detach();
  SupervisorOptions opts;
  opts.Program = *exe;
  opts.Args = args;  // as received, so that "--background" reaches the child
  opts.Env = platform::EnvironmentWith(
      {std::string(kChildVariable) + "=1", std::string(kOwnConsoleVariable) + "=" + (OwnConsole() ? "1" : "0")});
  opts.CrashLog = CrashLogPath();
  opts.Prompter = &platform::DesktopPrompter();
  opts.RollBack = [program = *exe] { return static_cast<bool>(selfupdate::Rollback(program)); };
  return Supervise(opts);
}

// The server child: the crash log, then the core until it ends.
int RunServer(const std::vector<std::string>& core_args, bool log_start) {
  if (log_start) {
    if (auto log = OpenCrashLog(CrashLogPath())) {
      const std::string line = CrashLogLine(common::SystemClock().WallNow(),
                                            common::Sprintf("server started (pid %d)", platform::ProcessID()));
      std::fwrite(line.data(), 1, line.size(), log.get());
      WriteFatalErrorsTo(std::move(log));
    } else {
      WriteFatalErrorsTo(CrashLogFile(nullptr, [](std::FILE*) { return 0; }));
    }
  }
  core::Options options;
  options.Version = kVersion;
  options.Factories = ComponentFactories();
  auto started = core::Core::New(core_args, std::move(options));
  if (!started.Instance) {
    if (started.ExitCode != core::kExitOK) WaitIfOwnConsole();
    return started.ExitCode;
  }
  RunUI(*started.Instance);
  return started.Instance->RestartForUpdate() ? core::kExitRestartForUpdate : core::kExitOK;
}

}  // namespace

int Main(const std::vector<std::string>& args) {
  if (!args.empty()) {
    for (const auto& w : Workers()) {
      if (args[0] != w.Word) continue;
      if (!w.Run) {
        std::fprintf(stderr, "%s: this build of VELM Live has no such worker\n", args[0].c_str());
        return 1;
      }
      return w.Run(std::vector<std::string>(args.begin() + 1, args.end()));
    }
  }
  const EntryArgs parsed = ParseEntryArgs(args);
  if (parsed.Background) g_background.store(true);
  // One-shot flags ("--version", "--validate-conf" ...) answer at once, with
  // neither supervisor nor crash log.
  if (parsed.OneShot) return RunServer(parsed.Core, false);
  if (parsed.Core.empty()) {
    // The default configuration file is looked for beside the program.
    if (const std::string folder = ProgramFolder(); !folder.empty()) {
      std::error_code ec;
      fs::current_path(folder, ec);
    }
  }
  if (Getenv(kChildVariable) != "1") return RunParent(args, parsed);
  return RunServer(parsed.Core, true);
}

}  // namespace velm::app
