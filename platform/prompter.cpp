#include "platform/prompter.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <set>

#include "platform/process_group.hpp"

namespace velm::platform {

namespace {

// The boxes open now, by their xmessage's process; once CancelPrompts was
// called, no box opens any more.
std::mutex openMu;
bool cancelled = false;
std::set<pid_t>& openBoxes() {
  static std::set<pid_t> boxes;
  return boxes;
}

class XMessagePrompter final : public Prompter {
 public:
  int Ask(std::string_view title, std::string_view text, const std::vector<PromptButton>& buttons) override {
    const char* display = std::getenv("DISPLAY");
    auto xmessage = LookPath("xmessage");
    if (display == nullptr || display[0] == '\0' || !xmessage) {
      std::fprintf(stderr, "%.*s: %.*s\n", static_cast<int>(title.size()), title.data(), static_cast<int>(text.size()),
                   text.data());
      return kButtonCancel;
    }
    // "label:code" pairs; a label cannot hold the separators.
    std::string spec;
    for (const auto& b : buttons) {
      if (!spec.empty()) spec += ",";
      for (char c : b.Label) spec += (c == ',' || c == ':') ? ' ' : c;
      spec += ':';
      spec += std::to_string(b.Id);
    }
    std::vector<std::string> argv = {
        *xmessage,        "-title", std::string(title), "-center",
        "-buttons",       spec,     "-default",         buttons.empty() ? "" : buttons.front().Label,
        std::string(text)};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = -1;
    {
      // Under the lock from the start to the note, so that CancelPrompts
      // finds every box.
      std::lock_guard lock(openMu);
      if (cancelled) return kButtonCancel;
      pid = ::fork();
      if (pid < 0) return kButtonCancel;
      if (pid == 0) {
        ::execv(args[0], args.data());
        ::_exit(kButtonCancel);
      }
      openBoxes().insert(pid);
    }
    int status = 0;
    int waited = 0;
    while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
    }
    {
      // Reaped (or lost): CancelPrompts must not signal the number again.
      std::lock_guard lock(openMu);
      openBoxes().erase(pid);
    }
    if (waited < 0) return kButtonCancel;
    if (!WIFEXITED(status)) return kButtonCancel;
    const int code = WEXITSTATUS(status);
    for (const auto& b : buttons) {
      if (b.Id == code) return code;
    }
    return kButtonCancel;  // closed by the window manager, or xmessage failed
  }
};

}  // namespace

void CancelPrompts() {
  std::lock_guard lock(openMu);
  cancelled = true;
  for (const pid_t pid : openBoxes()) ::kill(pid, SIGTERM);
}

Prompter& DesktopPrompter() {
  static XMessagePrompter prompter;
  return prompter;
}

}  // namespace velm::platform
