// Every area that builds a component for the core fills its slot here, one
// line per slot (see internal/core/components.hpp), and links its library
// to the program in app/CMakeLists.txt.
#include "app/components.hpp"

#include "internal/playback/factory.hpp"

namespace velm::app {

core::Factories ComponentFactories() {
  core::Factories f;
  f[core::Slot::Playback] = playback::NewServerFactory();
  return f;
}

}  // namespace velm::app
