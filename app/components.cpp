// Every area that builds a component for the core fills its slot here, one
// line per slot (see internal/core/components.hpp), and links its library
// to the program in app/CMakeLists.txt.
#include "app/components.hpp"

namespace velm::app {

core::Factories ComponentFactories() {
  core::Factories f;
  return f;
}

}  // namespace velm::app
