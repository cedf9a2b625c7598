/*
 * Turns access units into PES packets in two steps: a codec-specific method frames the payload,
 * then WriteVideo or WriteData fills in a MuxerData that WritePES hands to the muxer. The muxer's
 * output returns through Sink to whatever W points at. Initialize has to run first, because it
 * creates the muxer and settles the PIDs. The leading-track flag and the PCR counter are shared by
 * the two paths, so the order of writes across tracks decides which PES carry a PCR.
 */
#include "medialib/formats/mpegts/writer.hpp"

#include <cstring>
#include <string_view>

#include "common/format.hpp"
#include "medialib/codecs/h264/framing.hpp"
#include "medialib/codecs/h265/nalu_type.hpp"
#include "medialib/codecs/mpeg1audio/frame_header.hpp"
#include "medialib/codecs/mpeg4audio/adts.hpp"
#include "medialib/codecs/mpeg4audio/audio_sync_stream.hpp"
#include "medialib/formats/mpegts/substructs/metadata.hpp"
#include "medialib/formats/mpegts/substructs/opus.hpp"

namespace pelkora::mpegts {
namespace {

constexpr int64_t PCRLead = 9000;  // 100 ms at 90 kHz
// The largest length that fits the 16-bit size field of a metadata access-unit cell.
constexpr size_t MaxCellData = 0xFFFF;

const uint8_t H264AccessUnitDelimiter[] = {0x09, 0xF0};
const uint8_t H265AccessUnitDelimiter[] = {0x46, 0x01, 0x50};

bool Contains(common::ByteView haystack, std::string_view needle) {
  return memmem(haystack.data(), haystack.size(), needle.data(), needle.size()) != nullptr;
}

// The access unit with a delimiter in front unless its first NAL unit
// starts with the delimiter's first byte.
common::Result<std::vector<common::ByteView>> WithDelimiter(std::span<const common::ByteView> au,
                                                            common::ByteView delimiter) {
  // This check has to come before au[0][0] is read below. The loop after it rejects an empty NAL
  // unit at any position, not just the first.
  if (au.empty()) return common::Fail("invalid access unit");
  for (const auto& nalu : au) {
    if (nalu.empty()) return common::Fail("invalid access unit");
  }
  std::vector<common::ByteView> out;
  // One extra slot for the delimiter. The result holds views, not copies: they point into the
  // caller's buffers and the static delimiter arrays, so the caller's data must stay alive until
  // the write is done.
  out.reserve(au.size() + 1);
  if (au[0][0] != delimiter[0]) out.push_back(delimiter);
  out.insert(out.end(), au.begin(), au.end());
  return out;
}

common::Bytes Join(std::span<const common::ByteView> parts) {
  size_t size = 0;
  for (const auto& p : parts) size += p.size();
  common::Bytes out(size);
  size_t pos = 0;
  for (const auto& p : parts) {
    // An empty view may have a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!p.empty()) std::memcpy(out.data() + pos, p.data(), p.size());
    pos += p.size();
  }
  return out;
}

common::Error NotInitialized() { return common::Error("writer is not initialized"); }

}  // namespace

common::Status Writer::Sink::Write(common::ByteView data) {
  // W is looked up on each call, so a switch takes effect with the next write and a null W shows
  // up as an error from the muxer's write.
  if (owner_.W == nullptr) return common::Fail("writer has no output");
  return owner_.W->Write(data);
}

common::Status Writer::Initialize() {
  // Numbering restarts together with a fresh muxer, so PIDs declared by an earlier call do not
  // collide with the new ones.
  nextPID_ = 256;
  mux_ = std::make_unique<Muxer>(sink_);
  for (const auto& track : Tracks) {
    if (!track) return common::Fail("unsupported codec");
    // The chosen PID is stored in the track itself, and the write methods read it from there. Only
    // tracks with PID 0 advance the counter: PIDs 0, 300, 0 become 256, 300, 257. An explicit PID
    // equal to an assigned one is not skipped over; the muxer reports it as a duplicate.
    if (track->PID == 0) track->PID = nextPID_++;
    auto es = track->Marshal();
    if (!es) return common::Fail(es.error());
    if (auto ok = mux_->AddElementaryStream(std::move(*es)); !ok) return ok;
  }
  return common::Ok();
}

common::Result<size_t> Writer::WriteTables() {
  if (!mux_) return common::Fail(NotInitialized());
  // This choice is provisional: leadingTrackChosen_ stays false, so the first real write can still
  // move the PCR PID to its own track.
  if (!leadingTrackChosen_ && !Tracks.empty()) mux_->SetPCRPID(Tracks[0]->PID);
  return mux_->WriteTables();
}

void Writer::ChooseLeadingTrack(Track& track) {
  if (leadingTrackChosen_) return;
  leadingTrackChosen_ = true;
  track.isLeading_ = true;
  mux_->SetPCRPID(track.PID);
}

bool Writer::TakePCR(const Track& track, bool random_access) {
  // Tracks that do not lead return before touching the counter, so their PES do not shift the PCR
  // spacing.
  if (!track.isLeading_) return false;
  bool pcr = false;
  // The counter runs 0 (PCR, set to 3, left at 2), 2, 1, then 0 again, which gives a PCR on the
  // 1st, 4th and 7th PES. A random-access unit forces a PCR early and restarts the count from
  // there.
  if (random_access || pcrCounter_ == 0) {
    pcr = true;
    pcrCounter_ = 3;
  }
  --pcrCounter_;
  return pcr;
}

common::Status Writer::WritePES(MuxerData d) {
  auto n = mux_->WriteData(d);
  if (!n) return common::Fail(n.error());
  return common::Ok();
}

common::Status Writer::WriteVideo(Track& track, int64_t pts, int64_t dts, bool random_access, common::ByteView payload,
                                  std::span<const common::ByteView> pieces) {
  if (!mux_) return common::Fail(NotInitialized());
  // Must come before TakePCR, which looks at the flag set here; otherwise the very first PES would
  // go out without a PCR.
  ChooseLeadingTrack(track);
  MuxerData d;
  d.PID = track.PID;
  if (TakePCR(track, random_access)) {
    d.AdaptationField = AdaptationField{};
    // The base goes negative when dts is below 9000, and is then wrapped modulo 2^33 in the
    // output.
    d.AdaptationField->PCR = PCR{dts - PCRLead, 0};
  }
  if (random_access) {
    // The adaptation field may already hold the PCR set above, so it is created only when absent.
    if (!d.AdaptationField) d.AdaptationField = AdaptationField{};
    d.AdaptationField->RandomAccessIndicator = true;
  }
  PESOptionalHeader o;
  o.PTS = pts;
  if (pts == dts) {
    o.PTSDTSIndicator = PTSDTSIndicatorOnlyPTS;
  } else {
    o.PTSDTSIndicator = PTSDTSIndicatorBoth;
    o.DTS = dts;
  }
  d.Header = PESHeader{StreamIDVideo, 0, o};
  d.Payload = payload;
  d.Pieces = pieces;
  return WritePES(std::move(d));
}

common::Status Writer::WriteAnnexB(Track& track, int64_t pts, int64_t dts, bool random_access,
                                   std::span<const common::ByteView> nalus) {
  // Each unit after a 4-byte start code, as h264::AnnexB::Marshal joins
  // them, handed to the muxer without joining.
  static const uint8_t start_code[] = {0, 0, 0, 1};
  // clear() keeps the allocation, so steady writing does not allocate here. Three NAL units give
  // six pieces. The views are refilled on each call and are used only during the WriteVideo call
  // below.
  pieces_.clear();
  pieces_.reserve(2 * nalus.size());
  for (const auto& nalu : nalus) {
    pieces_.emplace_back(start_code, sizeof start_code);
    pieces_.push_back(nalu);
  }
  return WriteVideo(track, pts, dts, random_access, {}, pieces_);
}

common::Status Writer::WriteAudio(Track& track, int64_t pts, common::ByteView payload) {
  return WriteData(track, true, pts, StreamIDAudio, payload);
}

common::Status Writer::WriteData(Track& track, bool has_pts, int64_t pts, uint8_t stream_id,
                                 common::ByteView payload) {
  if (!mux_) return common::Fail(NotInitialized());
  ChooseLeadingTrack(track);
  MuxerData d;
  d.PID = track.PID;
  d.AdaptationField = AdaptationField{};
  d.AdaptationField->RandomAccessIndicator = true;
  // The flag is passed as false although the PES is marked random access: otherwise each PES of a
  // leading audio or data track would carry a PCR instead of one in three.
  if (TakePCR(track, false)) d.AdaptationField->PCR = PCR{(has_pts ? pts : 0) - PCRLead, 0};
  PESOptionalHeader o;
  if (has_pts) {
    o.PTSDTSIndicator = PTSDTSIndicatorOnlyPTS;
    o.PTS = pts;
  }
  d.Header = PESHeader{stream_id, 0, o};
  d.Payload = payload;
  return WritePES(std::move(d));
}

common::Status Writer::WriteH264(Track& track, int64_t pts, int64_t dts, std::span<const common::ByteView> au) {
  auto nalus = WithDelimiter(au, H264AccessUnitDelimiter);
  if (!nalus) return common::Fail(nalus.error());
  // Random access is judged on the list that already includes the delimiter, the same list that is
  // written.
  return WriteAnnexB(track, pts, dts, h264::IsRandomAccess(*nalus), *nalus);
}

common::Status Writer::WriteH265(Track& track, int64_t pts, int64_t dts, std::span<const common::ByteView> au) {
  auto nalus = WithDelimiter(au, H265AccessUnitDelimiter);
  if (!nalus) return common::Fail(nalus.error());
  return WriteAnnexB(track, pts, dts, h265::IsRandomAccess(*nalus), *nalus);
}

common::Status Writer::WriteMPEG4Video(Track& track, int64_t pts, common::ByteView frame) {
  // The explicit length of 4 is needed because the literal begins with zero bytes, where a length
  // taken from the C string would be 0. Start code B3 opens a group of VOPs, and the whole frame
  // is searched, so it may follow other headers.
  return WriteVideo(track, pts, pts, Contains(frame, std::string_view("\x00\x00\x01\xB3", 4)), frame);
}

common::Status Writer::WriteMPEG1Video(Track& track, int64_t pts, common::ByteView frame) {
  // B8 is the group-of-pictures start code; B3, searched for in MPEG-4 video, is the sequence
  // header here and does not count.
  return WriteVideo(track, pts, pts, Contains(frame, std::string_view("\x00\x00\x01\xB8", 4)), frame);
}

common::Status Writer::WriteOpus(Track& track, int64_t pts, std::span<const common::ByteView> packets) {
  size_t size = 0;
  // An upper bound per packet: a two-byte prefix, one size byte per full 255 bytes plus a final
  // one, and the data. A 300-byte packet needs 300 + 1 + 3 = 304.
  for (const auto& p : packets) size += p.size() + p.size() / 255 + 3;
  common::Bytes payload(size);
  size_t pos = 0;
  for (const auto& p : packets) {
    substructs::OpusAccessUnit au;
    au.ControlHeader.PayloadSize = static_cast<int>(p.size());
    au.Packet = p;
    auto n = au.MarshalTo(std::span<uint8_t>(payload).subspan(pos));
    if (!n) return common::Fail(n.error());
    pos += *n;
  }
  // Drops whatever part of the estimate the marshalled units did not use.
  payload.resize(pos);
  return WriteAudio(track, pts, payload);
}

common::Status Writer::WriteMPEG4Audio(Track& track, int64_t pts, std::span<const common::ByteView> aus) {
  const auto* codec = track.Codec ? codecs::As<codecs::MPEG4Audio>(*track.Codec) : nullptr;
  if (codec == nullptr) return common::Fail("track codec is not MPEG-4 audio");
  mpeg4audio::ADTSPackets pkts;
  pkts.reserve(aus.size());
  for (const auto& au : aus) {
    pkts.push_back({codec->Config.Type, codec->Config.SampleRate, codec->Config.ChannelConfig,
                    codec->Config.ChannelCount, au});
  }
  auto payload = pkts.Marshal();
  if (!payload) return common::Fail(payload.error());
  return WriteAudio(track, pts, *payload);
}

common::Status Writer::WriteMPEG4AudioLATM(Track& track, int64_t pts, std::span<const common::ByteView> elements) {
  mpeg4audio::AudioSyncStream s;
  s.AudioMuxElements.assign(elements.begin(), elements.end());
  auto payload = s.Marshal();
  if (!payload) return common::Fail(payload.error());
  return WriteAudio(track, pts, *payload);
}

common::Status Writer::WriteMPEG1Audio(Track& track, int64_t pts, std::span<const common::ByteView> frames) {
  // The flag is set only after a frame has passed, so a rejected first frame is checked again on
  // the next write. An empty list skips the check and leaves it pending.
  if (!track.mp3Checked_ && !frames.empty()) {
    mpeg1audio::FrameHeader h;
    if (auto ok = h.Unmarshal(frames[0]); !ok) return ok;
    if (h.MPEG2) return common::Fail("only MPEG-1 audio is supported");
    track.mp3Checked_ = true;
  }
  return WriteAudio(track, pts, Join(frames));
}

common::Status Writer::WriteAC3(Track& track, int64_t pts, common::ByteView frame) {
  return WriteAudio(track, pts, frame);
}

common::Status Writer::WriteEAC3(Track& track, int64_t pts, common::ByteView frame) {
  return WriteAudio(track, pts, frame);
}

common::Status Writer::WriteKLV(Track& track, int64_t pts, common::ByteView unit) {
  const auto* codec = track.Codec ? codecs::As<codecs::KLV>(*track.Codec) : nullptr;
  if (codec == nullptr) return common::Fail("track codec is not KLV");
  if (!codec->Synchronous) return WriteData(track, false, 0, StreamIDPrivateStream1, unit);
  auto payload = WriteMetadataAUWrapper(unit);
  if (!payload) return common::Fail(payload.error());
  return WriteData(track, true, pts, StreamIDMetadata, *payload);
}

common::Status Writer::WriteDVBSubtitle(Track& track, int64_t pts, common::ByteView data) {
  return WriteData(track, true, pts, StreamIDPrivateStream1, data);
}

common::Result<common::Bytes> WriteMetadataAUWrapper(common::ByteView unit) {
  // Rounds up: 70,000 bytes give (70,000 + 65,534) / 65,535 = 2 cells. An empty unit gives 0 cells
  // and an empty result.
  const size_t n = (unit.size() + MaxCellData - 1) / MaxCellData;
  // Each cell adds a 5-byte header, so 70,000 bytes in two cells take 70,010.
  common::Bytes out(unit.size() + 5 * n);
  size_t pos = 0;
  for (size_t i = 0; i < n; ++i) {
    substructs::MetadataAUCell cell;
    // The cast keeps the low 8 bits, so numbering wraps to 0 after 256 cells.
    cell.SequenceNumber = static_cast<uint8_t>(i);
    // The single-cell case must be tested first, since that cell is both first and last: 3 marks a
    // complete unit, 2 the first cell, 1 the last and 0 one in between.
    if (n == 1) {
      cell.CellFragmentIndication = 3;
    } else if (i == 0) {
      cell.CellFragmentIndication = 2;
    } else if (i == n - 1) {
      cell.CellFragmentIndication = 1;
    } else {
      cell.CellFragmentIndication = 0;
    }
    cell.RandomAccessIndicator = true;
    // The last cell takes the remainder, for example 70,000 - 65,535 = 4,465 bytes.
    cell.AUCellData = unit.subspan(i * MaxCellData, std::min(MaxCellData, unit.size() - i * MaxCellData));
    auto written = cell.MarshalTo(std::span<uint8_t>(out).subspan(pos));
    if (!written) return common::Fail(written.error());
    pos += *written;
  }
  return out;
}

}  // namespace pelkora::mpegts
