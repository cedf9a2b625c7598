// Fuzz target: splitting a command line into words and replacing its
// variables, from arbitrary bytes: never a crash, and the words never hold
// more than the line's own characters and the values of its variables.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/externalcmd/command_line.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const std::string_view line(reinterpret_cast<const char*>(data), size);
  size_t replaced = 0;
  const velm::externalcmd::VariableLookup lookup = [&replaced](std::string_view name) -> std::optional<std::string> {
    if (name == "EMPTY") return std::string();
    if (name.size() > 8) return std::nullopt;
    ++replaced;
    return "v'\"$x \\" + std::string(name);
  };
  const size_t most_per_value = 6 + 8;
  if (auto words = velm::externalcmd::SplitWords(line, lookup)) {
    size_t total = 0;
    for (const auto& w : *words) total += w.size();
    if (total > size + replaced * most_per_value) __builtin_trap();
  }
  replaced = 0;
  const std::string expanded = velm::externalcmd::ExpandVariables(line, lookup);
  if (expanded.size() > size + replaced * most_per_value) __builtin_trap();
  return 0;
}
