/*
 * Turns error numbers into text through strerror; ErrnoText lowers only a leading ASCII capital,
 * whatever the locale.
 */
#include "platform/errno_text.hpp"

#include <cstring>

namespace velm::platform {

std::string SystemText(int err) { return std::strerror(err); }

std::string ErrnoText(int err) {
  std::string text = SystemText(err);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

}  // namespace velm::platform
