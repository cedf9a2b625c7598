// The Raspberry Pi camera source of this build: there is no camera support,
// so every run fails with "server was compiled without support for the
// Raspberry Pi Camera" and the path logs it at each attempt.
#pragma once

#include "internal/staticsources/handler.hpp"

namespace velm::rpicamera {

class Source final : public staticsources::Source {
 public:
  int RTPMaxPayloadSize = 0;
  conf::LogLevel LogLevel = conf::LogLevel::Info;
  logger::Writer* Parent = nullptr;  // the handler

  [[nodiscard]] defs::APIPathSource APISourceDescribe() const override { return {"rpiCameraSource", ""}; }
  [[nodiscard]] defs::StaticSourceInfo Info() const override { return {}; }
  common::Task<common::Error> Run(defs::StaticSourceRunParams params) override;

  [[nodiscard]] bool Enabled(logger::Level level) const override { return Parent->Enabled(level); }
  void LogText(logger::Level level, std::string_view text) override;
};

}  // namespace velm::rpicamera
