// Message boxes with buttons, for the few questions the program asks before
// its window exists (the supervisor's start errors, older programs to stop,
// an update rolled back).
//
// On a desktop the box is xmessage's, titled with the program's name; each
// button's id is the program's exit code. Without a display (no $DISPLAY)
// the text goes to standard error and the box counts as closed unanswered.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace velm::platform {

// Button ids as the system's message boxes number them.
inline constexpr int kButtonOK = 1;
inline constexpr int kButtonCancel = 2;  // also: the box was closed
inline constexpr int kButtonYes = 6;
inline constexpr int kButtonNo = 7;

struct PromptButton {
  int Id = kButtonOK;
  std::string Label;
};

class Prompter {
 public:
  virtual ~Prompter() = default;
  // Shows `text` with `buttons` and returns the id of the one chosen, or
  // kButtonCancel when the box was closed (or could not be shown).
  virtual int Ask(std::string_view title, std::string_view text, const std::vector<PromptButton>& buttons) = 0;
};

// xmessage on $DISPLAY, else standard error.
Prompter& DesktopPrompter();

// Closes every box of DesktopPrompter open now, as closed unanswered, and
// every later one at once (the program is ending). Any thread.
void CancelPrompts();

}  // namespace velm::platform
