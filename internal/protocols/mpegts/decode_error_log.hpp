// Reports the decode errors of an MPEG-TS reader in a log, at most once a
// second ("decode error: …" for one, "%d decode errors, last was: …" for
// more), for as long as it lives.
//
//   mpegts::DecodeErrorLog errors(runtime, *er.Reader, *this);
//   ... read ...                        // reports end when `errors` goes
#pragma once

#include "common/clock.hpp"
#include "common/runtime.hpp"
#include "internal/errordumper/errordumper.hpp"
#include "internal/logger/writer.hpp"
#include "medialib/formats/mpegts/reader.hpp"

namespace velm::protocols::mpegts {

class DecodeErrorLog {
 public:
  // The reader and the log must outlive this.
  DecodeErrorLog(common::Runtime& runtime, pelkora::mpegts::Reader& reader, logger::Writer& log,
                 common::Clock& clock = common::SteadyClock());
  ~DecodeErrorLog() { dumper_.Stop(); }
  DecodeErrorLog(const DecodeErrorLog&) = delete;
  DecodeErrorLog& operator=(const DecodeErrorLog&) = delete;

 private:
  errordumper::Dumper dumper_;
};

}  // namespace velm::protocols::mpegts
