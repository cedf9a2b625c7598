// The roles of the one program file: a worker child (its first argument a
// worker word), the supervisor (the process the user starts), or the server
// child that the supervisor runs ("NORIX_CHILD=1" in its environment).
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace velm::app {

// The server child's marker, and whether the child owns its console.
inline constexpr std::string_view kChildVariable = "NORIX_CHILD";
inline constexpr std::string_view kOwnConsoleVariable = "NORIX_OWN_CONSOLE";
// The name of the single-instance lock and of its show requests.
inline constexpr std::string_view kInstanceName = "VELMLive";

// A worker's entry: the arguments after its word, its exit code.
using WorkerMain = std::function<int(const std::vector<std::string>& args)>;

// The worker words and their entries; an empty entry is a worker this build
// does not have.
struct Worker {
  std::string_view Word;
  WorkerMain Run;
};
[[nodiscard]] std::vector<Worker>& Workers();

// What the command line asks of the app shell.
struct EntryArgs {
  std::vector<std::string> Core;  // the arguments for the core, app-shell flags removed
  bool Background = false;        // "--background" or "--ensure"
  bool Ensure = false;            // "--ensure"
  bool OneShot = false;           // a flag the core answers at once ("--version" ...)
};
[[nodiscard]] EntryArgs ParseEntryArgs(const std::vector<std::string>& args);

// Set by Prepare when the program was started in the background: the app
// shell then opens no window.
[[nodiscard]] bool StartedInBackground();

// Whether the child owns its console window: "NORIX_OWN_CONSOLE" when it is
// "0" or "1", else false (a console is always inherited here).
[[nodiscard]] bool OwnConsole();
// When the console is the child's own: "Press Enter to close." and a line.
void WaitIfOwnConsole();

// Older programs that this one replaces, by program file name.
[[nodiscard]] const std::vector<std::string>& LegacyPrograms();
// Asks whether to stop the older programs that run, and stops them.
void StopLegacyPrograms();
// Removes what older versions left to start them at log-in.
void RemoveAutostart();

// The whole start: returns the process's exit code.
int Main(const std::vector<std::string>& args);

}  // namespace velm::app
