/*
 * Completes each run with a fixed error, reading none of its parameters, and tags log lines before
 * handing them to Parent, which must be set.
 */
#include "internal/staticsources/rpicamera.hpp"

namespace velm::rpicamera {

common::Task<common::Error> Source::Run(defs::StaticSourceRunParams) {
  co_return common::Error("server was compiled without support for the Raspberry Pi Camera");
}

void Source::LogText(logger::Level level, std::string_view text) {
  Parent->LogText(level, "[RPI Camera source] " + std::string(text));
}

}  // namespace velm::rpicamera
