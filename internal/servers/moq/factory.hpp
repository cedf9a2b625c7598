// The Media over QUIC server as a component of the core: built when "moq"
// is on, from the global settings and the core's path manager and log.
#pragma once

#include "internal/core/components.hpp"

namespace velm::servers::moq {

[[nodiscard]] core::Factory NewServerFactory();

}  // namespace velm::servers::moq
