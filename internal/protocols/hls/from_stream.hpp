// A path's stream into the HLS library's muxer.
//
// A muxer instance of the HLS server builds a `sundrel::Muxer`, lets
// `FromStream` pick its tracks and register the reader's callbacks, then
// starts the muxer and adds the reader to the stream:
//
//   stream::Reader r;
//   r.Parent = this;                       // gets "skipping track %d (%s)"
//   r.SkipOutboundBytes = true;
//   sundrel::Muxer m;  m.Variant = ...;
//   if (auto st = hls::FromStream(*s->OrigDesc, *s->OutDescCopy(), r, m); !st) return st;
//   if (auto st = m.Start(); !st) return st;
//   if (auto st = s->AddReader(r); !st) ...
//
// Tracks: one video track, the first AV1 format, else VP9, else H.265, else
// H.264 (parameter sets from the outgoing description, so that those the
// stream has seen by now are used); every Opus, MPEG-4 Audio, out-of-band
// LATM and FLAC format; with the MPEG-TS variant every KLV format. The
// MPEG-TS variant of the muxer carries H.264 and one MPEG-4 audio track
// only, so with it the other video kinds and every audio format but the
// first MPEG-4 one are left out. Formats left out are logged as "skipping
// track %d (%s)" (counting every format of every media from 1).
//
// The callbacks pass each unit to the muxer at the unit's PTS and NTP time;
// units without payload are passed over. A muxer error comes back as
// "muxer error: ..." and ends the reader; so does an LATM element that does
// not parse or carries no payload.
#pragma once

#include "common/error.hpp"
#include "hlslib/muxer/muxer.hpp"
#include "internal/protocols/hls/errors.hpp"
#include "internal/stream/reader.hpp"
#include "rtsplib/description/session.hpp"

namespace velm::protocols::hls {

// Appends the tracks to `muxer.Tracks` (video, then audio in description
// order, then KLV) and registers one callback per track on `r`. `orig_desc`
// is the stream's OrigDesc (the callbacks are registered under its medias
// and formats); `out_desc` a copy of its outgoing description, with the
// same medias and formats at the same positions. The muxer must outlive the
// callbacks. Fails with ErrNoSupportedCodecs when no track was made (nothing
// is logged then), or with the error of a FLAC format's "streaminfo".
[[nodiscard]] common::Status FromStream(const rivelka::description::Session& orig_desc,
                                        const rivelka::description::Session& out_desc, stream::Reader& r,
                                        sundrel::Muxer& muxer);

}  // namespace velm::protocols::hls
