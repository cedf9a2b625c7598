// An MPEG-TS byte stream as a path's stream.
//
// A publishing SRT connection, the SRT source and the UDP and Unix-socket
// source each turn what they receive into units of a sub-stream:
//
//   mpegts::EnhancedReader er;
//   er.R = &conn;
//   if (auto st = er.Initialize(); !st) return st;
//   er.Reader->OnDecodeError([&](const common::Error& e) { dumper.Add(e); });
//   auto cell = std::make_shared<mpegts::SubStreamCell>();
//   auto medias = mpegts::ToStream(er, cell, log);
//   if (!medias) return medias.error();            // errNoSupportedCodecs
//   ... offer a description of *medias to the path (replacing NTP times) ...
//   cell->SubStream = answer.SubStream;
//   while (true) if (auto st = er.Reader->Read(); !st) return st;
//
// One media with one format per supported track, in track order: H.265,
// H.264, MPEG-4 Video, MPEG-1/2 Video, Opus, MPEG-4 Audio, MPEG-4 Audio in
// LATM (described with the configuration that Initialize found, so its
// units carry none), MPEG-1/2 Audio, AC-3 and KLV. Other tracks (E-AC-3,
// DVB subtitles, unknown stream types) are logged once as "skipping track
// %d (unsupported codec)" at warning level, numbered from 1 in track order.
//
// The callbacks, which run inside Read, take the 33-bit timestamps of every
// track through one shared time decoder (the first timestamp of any track
// is 0; the wrap is followed), rescale audio to its clock rate, and write
// one unit per PES (per AC-3 frame; per LATM element, the elements of one
// PES 1024 samples apart) into the sub-stream of the cell. Payloads are
// handed over without copying; LATM elements are encoded again without
// their in-band configuration, and a configuration that changes ends the
// read loop with "dynamic stream mux config is not supported".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "common/error.hpp"
#include "internal/logger/writer.hpp"
#include "internal/protocols/mpegts/enhanced_reader.hpp"
#include "internal/protocols/mpegts/errors.hpp"
#include "internal/stream/stream.hpp"
#include "rtsplib/description/media.hpp"

namespace velm::protocols::mpegts {

// Where the callbacks of ToStream find the sub-stream: filled by the
// caller once the path has accepted the description, before the first
// Read. A unit that meets an empty cell is dropped.
struct SubStreamCell {
  stream::SubStream* SubStream = nullptr;  // not owned
  // The units written into it so far.
  uint64_t Written = 0;
};

// Registers the callbacks on r.Reader (which must be initialised) and
// returns the medias, or errNoSupportedCodecs (nothing logged). `l`
// receives the warnings and must outlive the call only.
[[nodiscard]] common::Result<std::vector<std::shared_ptr<rivelka::description::Media>>> ToStream(
    EnhancedReader& r, std::shared_ptr<SubStreamCell> cell, logger::Writer& l);

// The most units that ReadInBursts writes in one burst (fewer when the
// stream's queues are shorter): a reader asleep then takes them all
// without dropping any.
inline constexpr uint64_t readBurst = 32;

// The read loop of a publisher whose input flushes the thread's
// common::WakeBatch before any read waits (an SRT connection does): reads
// in bursts of at most readBurst units written into the cell's sub-stream,
// each in one gathering batch, so that the stream's readers are woken once
// for the units the input already held instead of once per unit; what
// they receive is the same. Runs `before_read` before every read (the
// input's deadline), and returns the error of the first read that fails.
[[nodiscard]] common::Error ReadInBursts(pelkora::mpegts::Reader& r, const SubStreamCell& cell,
                                         const std::function<void()>& before_read);

}  // namespace velm::protocols::mpegts
