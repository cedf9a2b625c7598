/*
 * Feeds the decode errors of an MPEG-TS reader to a dumper, whose reports reach the log as a count
 * and the last error.
 */
#include "internal/protocols/mpegts/decode_error_log.hpp"

namespace velm::protocols::mpegts {

DecodeErrorLog::DecodeErrorLog(common::Runtime& runtime, pelkora::mpegts::Reader& reader, logger::Writer& log,
                               common::Clock& clock)
    : dumper_(runtime, clock) {
  // Set before Start, so that the first report finds its handler.
  dumper_.OnReport = [&log](uint64_t n, const common::Error& last) { errordumper::LogDecodeErrors(log, n, last); };
  dumper_.Start();
  reader.OnDecodeError([this](const common::Error& e) { dumper_.Add(e); });
}

}  // namespace velm::protocols::mpegts
