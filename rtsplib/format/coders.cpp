// CreateEncoder and CreateDecoder of every format that has an RTP payload
// format: each sets the fields of its package's encoder or decoder from the
// format's own and initialises it. An encoder gets no SSRC, initial
// sequence number or payload size, so that Init draws the first two and
// takes the package's default size.
#include <memory>

#include "rtsplib/format/ac3.hpp"
#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/g711.hpp"
#include "rtsplib/format/g722.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/klv.hpp"
#include "rtsplib/format/lpcm.hpp"
#include "rtsplib/format/mjpeg.hpp"
#include "rtsplib/format/mpeg1_audio.hpp"
#include "rtsplib/format/mpeg1_video.hpp"
#include "rtsplib/format/mpeg4_audio.hpp"
#include "rtsplib/format/mpeg4_video.hpp"
#include "rtsplib/format/mpegts.hpp"
#include "rtsplib/format/opus.hpp"
#include "rtsplib/format/rtpac3/decoder.hpp"
#include "rtsplib/format/rtpac3/encoder.hpp"
#include "rtsplib/format/rtpav1/decoder.hpp"
#include "rtsplib/format/rtpav1/encoder.hpp"
#include "rtsplib/format/rtpfragmented/decoder.hpp"
#include "rtsplib/format/rtpfragmented/encoder.hpp"
#include "rtsplib/format/rtph264/decoder.hpp"
#include "rtsplib/format/rtph264/encoder.hpp"
#include "rtsplib/format/rtph265/decoder.hpp"
#include "rtsplib/format/rtph265/encoder.hpp"
#include "rtsplib/format/rtpklv/decoder.hpp"
#include "rtsplib/format/rtpklv/encoder.hpp"
#include "rtsplib/format/rtplpcm/decoder.hpp"
#include "rtsplib/format/rtplpcm/encoder.hpp"
#include "rtsplib/format/rtpmjpeg/decoder.hpp"
#include "rtsplib/format/rtpmjpeg/encoder.hpp"
#include "rtsplib/format/rtpmpeg1audio/decoder.hpp"
#include "rtsplib/format/rtpmpeg1audio/encoder.hpp"
#include "rtsplib/format/rtpmpeg1video/decoder.hpp"
#include "rtsplib/format/rtpmpeg1video/encoder.hpp"
#include "rtsplib/format/rtpmpeg4audio/decoder.hpp"
#include "rtsplib/format/rtpmpeg4audio/encoder.hpp"
#include "rtsplib/format/rtpmpegts/decoder.hpp"
#include "rtsplib/format/rtpmpegts/encoder.hpp"
#include "rtsplib/format/rtpsimpleaudio/decoder.hpp"
#include "rtsplib/format/rtpsimpleaudio/encoder.hpp"
#include "rtsplib/format/rtpvp8/decoder.hpp"
#include "rtsplib/format/rtpvp8/encoder.hpp"
#include "rtsplib/format/rtpvp9/decoder.hpp"
#include "rtsplib/format/rtpvp9/encoder.hpp"
#include "rtsplib/format/vp8.hpp"
#include "rtsplib/format/vp9.hpp"

namespace rivelka::format {
namespace {

// `c` after its Init, or the error of Init.
template <typename T>
common::Result<std::unique_ptr<T>> Initialised(std::unique_ptr<T> c) {
  // Init runs here, after the caller has set the fields, so a setting assigned later would not be
  // seen by it. On failure the error is moved out first, then `c` is destroyed on return, so no
  // caller ever holds a coder whose Init failed.
  if (auto st = c->Init(); !st) return common::Fail(std::move(st.error()));
  // Naming the by-value parameter in the return lets it be moved into the Result, which a
  // move-only unique_ptr needs.
  return c;
}

}  // namespace

// The format headers may only forward-declare the coder classes, as av1.hpp does. Making and
// destroying one needs the full class, which is why these methods are defined here, where the
// encoder and decoder headers are included. A caller that lets the returned pointer go out of
// scope needs the same header.
common::Result<std::unique_ptr<rtph264::Encoder>> H264::CreateEncoder() const {
  auto e = std::make_unique<rtph264::Encoder>();
  e->PayloadType = PayloadTyp;
  // Init judges this value: with mode 1 an encoder is made, while mode 0, the result of an fmtp
  // without packetization-mode, gives "unsupported packetization mode: 0".
  e->PacketizationMode = PacketizationMode;
  return Initialised(std::move(e));
}

// Accepts more than the encoder does: mode 0 yields a decoder although CreateEncoder fails for the
// same format, so a caller must check the two results separately. Mode 2 is refused by both.
common::Result<std::unique_ptr<rtph264::Decoder>> H264::CreateDecoder() const {
  auto d = std::make_unique<rtph264::Decoder>();
  d->PacketizationMode = PacketizationMode;
  return Initialised(std::move(d));
}

common::Result<std::unique_ptr<rtph265::Encoder>> H265::CreateEncoder() const {
  auto e = std::make_unique<rtph265::Encoder>();
  e->PayloadType = PayloadTyp;
  // Passed on even though only 0 works: sprop-max-don-diff=2 makes Init fail, so the caller gets
  // an error and not an encoder that ignores the setting.
  e->MaxDONDiff = MaxDONDiff;
  return Initialised(std::move(e));
}

common::Result<std::unique_ptr<rtph265::Decoder>> H265::CreateDecoder() const {
  auto d = std::make_unique<rtph265::Decoder>();
  // Must match the stream's value for the same reason as in the encoder; a non-zero one is refused
  // here too.
  d->MaxDONDiff = MaxDONDiff;
  return Initialised(std::move(d));
}

common::Result<std::unique_ptr<rtpav1::Encoder>> AV1::CreateEncoder() const {
  auto e = std::make_unique<rtpav1::Encoder>();
  // The payload type is the one field handed over. LevelIdx, Profile and Tier describe the stream
  // in the fmtp and do not reach the encoder.
  e->PayloadType = PayloadTyp;
  return Initialised(std::move(e));
}

// Nothing from the format is needed to depacketise, so two AV1 formats with different parameters
// get decoders set up alike.
common::Result<std::unique_ptr<rtpav1::Decoder>> AV1::CreateDecoder() const {
  return Initialised(std::make_unique<rtpav1::Decoder>());
}

common::Result<std::unique_ptr<rtpvp8::Encoder>> VP8::CreateEncoder() const {
  auto e = std::make_unique<rtpvp8::Encoder>();
  e->PayloadType = PayloadTyp;
  return Initialised(std::move(e));
}

common::Result<std::unique_ptr<rtpvp8::Decoder>> VP8::CreateDecoder() const {
  return Initialised(std::make_unique<rtpvp8::Decoder>());
}

common::Result<std::unique_ptr<rtpvp9::Encoder>> VP9::CreateEncoder() const {
  auto e = std::make_unique<rtpvp9::Encoder>();
  e->PayloadType = PayloadTyp;
  return Initialised(std::move(e));
}

common::Result<std::unique_ptr<rtpvp9::Decoder>> VP9::CreateDecoder() const {
  return Initialised(std::make_unique<rtpvp9::Decoder>());
}

// This package has a constant payload type and its encoder has no field for one, so there is
// nothing to copy before Init. MJPEG, MPEG1Audio and MPEGTS work the same way.
common::Result<std::unique_ptr<rtpmpeg1video::Encoder>> MPEG1Video::CreateEncoder() const {
  return Initialised(std::make_unique<rtpmpeg1video::Encoder>());
}

common::Result<std::unique_ptr<rtpmpeg1video::Decoder>> MPEG1Video::CreateDecoder() const {
  return Initialised(std::make_unique<rtpmpeg1video::Decoder>());
}

common::Result<std::unique_ptr<rtpmjpeg::Encoder>> MJPEG::CreateEncoder() const {
  return Initialised(std::make_unique<rtpmjpeg::Encoder>());
}

common::Result<std::unique_ptr<rtpmjpeg::Decoder>> MJPEG::CreateDecoder() const {
  return Initialised(std::make_unique<rtpmjpeg::Decoder>());
}

common::Result<std::unique_ptr<rtpklv::Encoder>> KLV::CreateEncoder() const {
  auto e = std::make_unique<rtpklv::Encoder>();
  e->PayloadType = PayloadTyp;
  return Initialised(std::move(e));
}

common::Result<std::unique_ptr<rtpklv::Decoder>> KLV::CreateDecoder() const {
  return Initialised(std::make_unique<rtpklv::Decoder>());
}

// Shares the rtpfragmented coders with MPEG4AudioLATM; only the payload type tells the two
// encoders apart, so a change in that package affects both formats.
common::Result<std::unique_ptr<rtpfragmented::Encoder>> MPEG4Video::CreateEncoder() const {
  auto e = std::make_unique<rtpfragmented::Encoder>();
  e->PayloadType = PayloadTyp;
  return Initialised(std::move(e));
}

common::Result<std::unique_ptr<rtpfragmented::Decoder>> MPEG4Video::CreateDecoder() const {
  return Initialised(std::make_unique<rtpfragmented::Decoder>());
}

common::Result<std::unique_ptr<rtpmpeg4audio::Encoder>> MPEG4Audio::CreateEncoder() const {
  auto e = std::make_unique<rtpmpeg4audio::Encoder>();
  e->PayloadType = PayloadTyp;
  // The three lengths are bit widths of the fields in each AU header and have to be set before
  // Init, which fails with "invalid AU-size length" when SizeLength was never filled in. With
  // sizelength=13 and indexlength=3 the first header takes 13 + 3 = 16 bits.
  e->SizeLength = SizeLength;
  e->IndexLength = IndexLength;
  e->IndexDeltaLength = IndexDeltaLength;
  return Initialised(std::move(e));
}

common::Result<std::unique_ptr<rtpmpeg4audio::Decoder>> MPEG4Audio::CreateDecoder() const {
  auto d = std::make_unique<rtpmpeg4audio::Decoder>();
  // Unlike most decoders here, this one needs the format's settings: the widths are not carried in
  // the packets, and with other values than the sender's the AU headers would be split at the
  // wrong bits.
  d->SizeLength = SizeLength;
  d->IndexLength = IndexLength;
  d->IndexDeltaLength = IndexDeltaLength;
  return Initialised(std::move(d));
}

common::Result<std::unique_ptr<rtpfragmented::Encoder>> MPEG4AudioLATM::CreateEncoder() const {
  auto e = std::make_unique<rtpfragmented::Encoder>();
  e->PayloadType = PayloadTyp;
  return Initialised(std::move(e));
}

common::Result<std::unique_ptr<rtpfragmented::Decoder>> MPEG4AudioLATM::CreateDecoder() const {
  return Initialised(std::make_unique<rtpfragmented::Decoder>());
}

// Opus and G722 both use the rtpsimpleaudio coders. Neither channel count nor clock rate is passed
// on, so they play no part in the encoder's setup.
common::Result<std::unique_ptr<rtpsimpleaudio::Encoder>> Opus::CreateEncoder() const {
  auto e = std::make_unique<rtpsimpleaudio::Encoder>();
  e->PayloadType = PayloadTyp;
  return Initialised(std::move(e));
}

common::Result<std::unique_ptr<rtpsimpleaudio::Decoder>> Opus::CreateDecoder() const {
  return Initialised(std::make_unique<rtpsimpleaudio::Decoder>());
}

common::Result<std::unique_ptr<rtpac3::Encoder>> AC3::CreateEncoder() const {
  auto e = std::make_unique<rtpac3::Encoder>();
  e->PayloadType = PayloadTyp;
  return Initialised(std::move(e));
}

common::Result<std::unique_ptr<rtpac3::Decoder>> AC3::CreateDecoder() const {
  return Initialised(std::make_unique<rtpac3::Decoder>());
}

common::Result<std::unique_ptr<rtplpcm::Encoder>> G711::CreateEncoder() const {
  auto e = std::make_unique<rtplpcm::Encoder>();
  e->PayloadType = PayloadTyp;
  // G711 carries one byte per sample, so the depth is fixed here and not read from the format.
  // With ChannelCount 2 a sample for all channels takes 8 * 2 = 16 bits, or 2 bytes.
  e->BitDepth = 8;
  e->ChannelCount = ChannelCount;
  return Initialised(std::move(e));
}

// The LPCM decoder is left with its default fields: BitDepth and ChannelCount stay 0 in it, and
// its Init accepts that. The same holds for LPCM::CreateDecoder.
common::Result<std::unique_ptr<rtplpcm::Decoder>> G711::CreateDecoder() const {
  return Initialised(std::make_unique<rtplpcm::Decoder>());
}

common::Result<std::unique_ptr<rtpsimpleaudio::Encoder>> G722::CreateEncoder() const {
  auto e = std::make_unique<rtpsimpleaudio::Encoder>();
  // G722 has the static payload type 9, so the number is written out where other formats copy
  // PayloadTyp.
  e->PayloadType = 9;
  return Initialised(std::move(e));
}

common::Result<std::unique_ptr<rtpsimpleaudio::Decoder>> G722::CreateDecoder() const {
  return Initialised(std::make_unique<rtpsimpleaudio::Decoder>());
}

common::Result<std::unique_ptr<rtplpcm::Encoder>> LPCM::CreateEncoder() const {
  auto e = std::make_unique<rtplpcm::Encoder>();
  e->PayloadType = PayloadTyp;
  // Depth and channel count come from the format: "L24/48000/2" gives 24 and 2, so one sample for
  // all channels is 24 * 2 / 8 = 6 bytes. Both must be in place before Init.
  e->BitDepth = BitDepth;
  e->ChannelCount = ChannelCount;
  return Initialised(std::move(e));
}

common::Result<std::unique_ptr<rtplpcm::Decoder>> LPCM::CreateDecoder() const {
  return Initialised(std::make_unique<rtplpcm::Decoder>());
}

common::Result<std::unique_ptr<rtpmpeg1audio::Encoder>> MPEG1Audio::CreateEncoder() const {
  return Initialised(std::make_unique<rtpmpeg1audio::Encoder>());
}

common::Result<std::unique_ptr<rtpmpeg1audio::Decoder>> MPEG1Audio::CreateDecoder() const {
  return Initialised(std::make_unique<rtpmpeg1audio::Decoder>());
}

// The payload type is the package's constant, so the encoder depends on nothing in the format
// object.
common::Result<std::unique_ptr<rtpmpegts::Encoder>> MPEGTS::CreateEncoder() const {
  return Initialised(std::make_unique<rtpmpegts::Encoder>());
}

common::Result<std::unique_ptr<rtpmpegts::Decoder>> MPEGTS::CreateDecoder() const {
  return Initialised(std::make_unique<rtpmpegts::Decoder>());
}

}  // namespace rivelka::format
