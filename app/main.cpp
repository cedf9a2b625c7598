// The entry of the program. The server is not assembled yet: the program
// prints its version line and ends.
#include <cstdio>

#include "app/version.hpp"
#include "common/format.hpp"

int main() {
  std::fputs(common::Sprintf("VELM Live %s, %s, %s\n", velm::kVersion, "linux", "amd64").c_str(), stdout);
  return 0;
}
