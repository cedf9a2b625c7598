// A path's stream as an MPEG-TS byte stream written to one connection.
//
// A reading SRT connection, the SRT forward destination and the NDI outputs
// each read a stream through a `stream::Reader` and write what it delivers
// as MPEG-TS:
//
//   stream::Reader r;
//   r.Parent = this;                                  // gets the warnings
//   mpegts::BufferedWriter bw(conn, payload_size);    // over the connection
//   if (auto st = mpegts::FromStream(*s->OrigDesc, r, bw, deadliner, write_timeout); !st)
//     return st;                                      // nothing was added to the stream
//   if (auto st = s->AddReader(r); !st) ...
//   ... wait for r.Error() or the end of the connection, then RemoveReader ...
//
// `FromStream` makes one MPEG-TS track per format that MPEG-TS carries
// (H.265, H.264, MPEG-4 Video, MPEG-1/2 Video, Opus, MPEG-4 Audio and LATM,
// MPEG-1/2 Audio, AC-3, KLV), in description order, registers one callback
// per such format on the reader, and logs "skipping track %d (%s)" at
// warning level for every other format (positions count every format of
// every media, from 1). Each callback turns one unit into one PES (AC-3: one
// per frame) with 90 kHz timestamps, sets the connection's write deadline
// to now plus the write timeout, writes, and flushes the buffered writer
// once. Units without payload are passed over without touching the
// connection; so are H.264 and H.265 units before the first random-access
// unit. A failed decode-time extraction, a B-frame in MPEG-4 or MPEG-1/2
// video ("MPEG-4 Video streams with B-frames are not supported (yet)"), a
// failed LATM re-encoding, and a failed write or flush end the reader with
// that error. Payloads reach the MPEG-TS writer without copying; only LATM
// elements whose configuration travels out of band are encoded again, with
// the configuration in band.
//
// Audio timestamps are rescaled from the format's clock rate to 90 kHz; a
// format whose clock rate is 0 (an MPEG-4 audio format without
// configuration, say) cannot be timed and is skipped like an unsupported
// one.
#pragma once

#include <chrono>
#include <type_traits>

#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/timescale.hpp"
#include "internal/protocols/mpegts/buffered_writer.hpp"
#include "internal/protocols/mpegts/errors.hpp"
#include "internal/stream/reader.hpp"
#include "rtsplib/description/session.hpp"

namespace velm::protocols::mpegts {

// How the converter reaches the connection's write deadline.
class WriteDeadliner {
 public:
  virtual ~WriteDeadliner() = default;
  // The error is not acted upon: a deadline that cannot be set shows as a
  // write that does not end.
  virtual common::Status SetWriteDeadline(common::SteadyTime t) = 0;
};

// A WriteDeadliner over any connection with a SetWriteDeadline(time point)
// member (an SRT connection, say), which must outlive it.
template <typename Conn>
class WriteDeadlinerOf final : public WriteDeadliner {
 public:
  explicit WriteDeadlinerOf(Conn& conn) : conn_(conn) {}
  common::Status SetWriteDeadline(common::SteadyTime t) override {
    if constexpr (std::is_void_v<decltype(conn_.SetWriteDeadline(t))>) {
      conn_.SetWriteDeadline(t);
      return common::Ok();
    } else {
      return conn_.SetWriteDeadline(t);
    }
  }

 private:
  Conn& conn_;  // not owned
};

// A WriteDeadliner that does nothing (the NDI outputs' pipe).
class NoWriteDeadline final : public WriteDeadliner {
 public:
  common::Status SetWriteDeadline(common::SteadyTime) override { return common::Ok(); }
};

// Registers the callbacks of `desc`'s formats on `r` and creates the
// MPEG-TS writer over `bw`. `desc` is the description the stream's
// publisher gave (OrigDesc); `bw`, `sconn` and `clock` must outlive the
// reader's callbacks. Fails with errNoSupportedCodecs when no format is
// carried (nothing is logged then), or with the writer's Initialize error;
// the reader must not be added to the stream after a failure.
[[nodiscard]] common::Status FromStream(const rivelka::description::Session& desc, stream::Reader& r,
                                        BufferedWriter& bw, WriteDeadliner& sconn,
                                        std::chrono::nanoseconds write_timeout,
                                        common::Clock& clock = common::SteadyClock());

using common::MultiplyAndDivide;

}  // namespace velm::protocols::mpegts
