/*
 * Turns each unit a writer hands in into one finished unit and fans it out to the format's
 * readers. StreamFormat::WriteUnit runs Complete, which settles times, payload and RTP packets,
 * then feeds the packet consumers, works out decode times in FillInfos and pushes one shared,
 * reference-counted unit to the readers. Received packets go through untouched while rtp_encoder_
 * is null; once it is set, packets are made from the payload instead. The reader list and runs_
 * are parallel and must change together. StreamMedia builds a StreamFormat per format and pairs
 * the original media with the outgoing one.
 */
#include "internal/stream/stream_format.hpp"

#include <algorithm>
#include <cassert>

#include "common/format.hpp"
#include "common/random.hpp"
#include "internal/stream/random_access.hpp"
#include "internal/stream/stream.hpp"
#include "rtsplib/format/h264.hpp"

namespace velm::stream {

namespace fmt = rivelka::format;
using rivelka::rtp::Packet;

// ---- StreamFormat ----

StreamFormat::StreamFormat(Stream& stream, std::shared_ptr<fmt::Format> orig_format,
                           const rivelka::description::Media& out_media)
    : stream_(stream), orig_format_(std::move(orig_format)), out_media_(out_media) {
  // A clone, because the packetization mode and in-band parameter sets change only the outgoing
  // format; the original stays as the writer described it.
  out_format_ = orig_format_->Clone();
  if (auto* h264 = fmt::As<fmt::H264>(*out_format_); h264 != nullptr && h264->PacketizationMode == 0) {
    h264->PacketizationMode = 1;
    force_remux_ = true;
    if (stream_.Parent != nullptr) {
      stream_.Parent->Log(logger::Level::Info, "remuxing in order to change H264 packetization-mode from 0 to 1");
    }
  }
  clock_rate_ = out_format_->ClockRate();
  // Pictures of these kinds are reordered: their decode times are worked
  // out for the readers.
  if (out_format_->Kind() == fmt::Kind::H264) {
    decode_times_ = std::make_unique<DecodeTimes>(DecodeTimes::Codec::H264);
  } else if (out_format_->Kind() == fmt::Kind::H265) {
    decode_times_ = std::make_unique<DecodeTimes>(DecodeTimes::Codec::H265);
  }
  format_updater_ = FormatUpdaterFor(*out_format_);
  unit_remuxer_ = UnitRemuxerFor(*out_format_);
  // With ReplaceNTP the estimator exists from the first unit, so a later EstimateNTP returns at
  // once and anchors nothing.
  if (stream_.ReplaceNTP) {
    ntp_estimator_.emplace();
    ntp_estimator_->ClockRate = clock_rate_;
    ntp_estimator_->WallClock = stream_.WallClock;
  }
}

common::Status StreamFormat::CreateEncoder() {
  auto enc = NewRTPEncoder(*out_format_, stream_.RTPMaxPayloadSize, std::nullopt, std::nullopt);
  if (!enc) return common::Fail(std::move(enc.error()));
  uint8_t b[4];
  common::RandomBytes(b);
  rtp_encoder_ = std::move(*enc);
  // Four random bytes, highest first: 00 00 13 88 gives an offset of 5000. Complete adds it to
  // each PTS to get the RTP timestamp.
  rtp_time_offset_ = (uint32_t{b[0]} << 24) | (uint32_t{b[1]} << 16) | (uint32_t{b[2]} << 8) | uint32_t{b[3]};
  return common::Ok();
}

common::Status StreamFormat::ContinueWithEncoder() {
  if (rtp_encoder_ != nullptr) return common::Ok();
  if (!passed_) return CreateEncoder();
  // The last passed packet is already with the readers, so the encoder starts one number after it:
  // 10 leads to 11, and the cast wraps 65535 to 0.
  auto enc = NewRTPEncoder(*out_format_, stream_.RTPMaxPayloadSize, passed_->ssrc,
                           static_cast<uint16_t>(passed_->sequence_number + 1));
  if (!enc) return common::Fail(std::move(enc.error()));
  rtp_encoder_ = std::move(*enc);
  rtp_time_offset_ = passed_->time_offset;
  return common::Ok();
}

void StreamFormat::EstimateNTP() {
  if (ntp_estimator_) return;
  ntp_estimator_.emplace();
  ntp_estimator_->ClockRate = clock_rate_;
  ntp_estimator_->WallClock = stream_.WallClock;
  // A default time point means the writer gave no NTP time, which would be a false anchor. With a
  // real one, PTS 0 at time T puts PTS 3000 at 90 kHz about 33.3 ms after T.
  if (last_ntp_ && last_ntp_->second != std::chrono::system_clock::time_point{}) {
    ntp_estimator_->Anchor(last_ntp_->first, last_ntp_->second);
  }
}

std::optional<std::chrono::nanoseconds> StreamFormat::LastTime() const {
  if (!last_pts_) return std::nullopt;
  return TicksToDuration(*last_pts_, clock_rate_);
}

void StreamFormat::AddReader(ReaderState* r, const OnDataFunc* callback) {
  on_datas_.push_back({r, callback});
  // Its decode times start at the next random-access unit.
  runs_.push_back(DecodeTimes::waiting);
}

// Drops every registration of the reader, as it may have several callbacks here. The index stays
// put after an erase because the next entry has moved into that place.
void StreamFormat::RemoveReader(ReaderState* r) {
  for (size_t i = 0; i < on_datas_.size();) {
    if (on_datas_[i].reader != r) {
      ++i;
      continue;
    }
    on_datas_.erase(on_datas_.begin() + static_cast<ptrdiff_t>(i));
    runs_.erase(runs_.begin() + static_cast<ptrdiff_t>(i));
  }
}

void StreamFormat::FillInfos(SharedUnit& shared) {
  const unit::Unit& u = shared.Get();
  UnitInfo info;
  info.RandomAccess = RandomAccess(u.Payload, views_);
  by_run_ = false;
  if (decode_times_ == nullptr) {
    info.DTS = u.PTS;
    shared.infos.push_back(info);
    return;
  }
  // Readers still waiting for their run read the first one.
  shared.infos.push_back(info);
  // Leaves by_run_ false, so every reader gets infos[0] without a decode time and WriteUnit leaves
  // the runs as they are.
  if (u.NilPayload()) return;
  // The views are those RandomAccess made.
  decode_times_->Extract(views_, u.PTS, info.RandomAccess, runs_);
  const size_t n = decode_times_->Runs();
  // DTSError points into this list, so it must not reallocate while the loop fills it; n errors is
  // the most it can hold.
  shared.errors.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const DecodeTimes::Result& r = decode_times_->ResultOf(static_cast<uint32_t>(i));
    UnitInfo& ri = shared.infos.emplace_back(info);
    ri.DTS = r.DTS;
    if (r.Err) ri.DTSError = &shared.errors.emplace_back(*r.Err);
  }
  by_run_ = true;
}

// Entry 0 is the one for waiting readers, so run 0 is at infos[1] and run 2 at infos[3]. Must be
// called before Settle gets runs_.
const UnitInfo* StreamFormat::InfoOf(const SharedUnit& shared, size_t reader) const {
  if (!by_run_ || runs_[reader] == DecodeTimes::waiting) return &shared.infos[0];
  return &shared.infos[runs_[reader] + 1];
}

common::Status StreamFormat::Complete(RTPDecoder* decoder, unit::Unit& u) {
  // The time of an always-available stream runs on across its writers.
  if (stream_.AlwaysAvailable) {
    u.PTS += pts_offset_;
    stream_.UpdateLastTime(TicksToDuration(u.PTS, clock_rate_));
  } else if (!last_pts_ || u.PTS > *last_pts_) {
    last_pts_ = u.PTS;
  }
  // The PTS that belongs to the unit's RTP packets.
  const int64_t packets_pts = u.PTS;

  if (!u.RTPPackets.empty() && decoder != nullptr) {
    const Packet& first = u.RTPPackets.front();
    auto d = decoder->Decode(first);
    if (!d) return common::Fail(std::move(d.error()));
    // The payload stays nil while a unit is still incomplete. In the time step below, a packet
    // stamped 93000 that completes a unit stamped 90000 moves PTS 3000 back to 0; the signed
    // 32-bit difference stays right when RTP time wraps.
    u.Payload = std::move(d->Payload);
    // A unit completed by a packet of a later timestamp keeps its own time.
    u.PTS -= static_cast<int32_t>(first.Timestamp - d->Timestamp);
  }

  if (ntp_estimator_) {
    // Without a clock rate a PTS can't be placed in time, so the current time is used.
    u.NTP = clock_rate_ > 0 ? ntp_estimator_->Estimate(u.PTS) : stream_.Now();
  } else {
    last_ntp_.emplace(u.PTS, u.NTP);
  }

  if (!u.RTPPackets.empty()) {
    if (rtp_encoder_ == nullptr) {
      // Received packets pass unchanged, until the first one that is too big:
      // from there on every unit of the format is packetised again,
      // continuing that packet's SSRC, numbering and timing.
      for (const Packet& pkt : u.RTPPackets) {
        // The limit is inclusive: with a maximum of 100, a payload of 100 bytes passes and one of
        // 101 starts the encoder.
        if (static_cast<int64_t>(pkt.Payload.size()) <= stream_.RTPMaxPayloadSize) continue;
        // Takes the packet's own sequence number, not the next one, since this packet is replaced
        // and never reaches the readers.
        auto enc = NewRTPEncoder(*out_format_, stream_.RTPMaxPayloadSize, pkt.SSRC, pkt.SequenceNumber);
        if (!enc) {
          // Only this unit fails: the encoder stays null, so later packets within the limit still
          // pass.
          if (enc.error().Is(ErrRTPEncoderNotAvailable)) {
            return common::Fail(common::Errorf("RTP payload size (%d) is greater than maximum allowed (%d)",
                                               pkt.Payload.size(), stream_.RTPMaxPayloadSize));
          }
          return common::Fail(std::move(enc.error()));
        }
        rtp_encoder_ = std::move(*enc);
        // Uses the PTS from before the decoder's correction, as that is the one matching this
        // timestamp: 8000 at PTS 3000 gives 5000, and a unit at PTS 6000 then leaves at 11000.
        rtp_time_offset_ = pkt.Timestamp - static_cast<uint32_t>(packets_pts);
        if (stream_.Parent != nullptr) {
          stream_.Parent->Log(logger::Level::Info, "RTP packets are too big (%d > %d), remuxing them into smaller ones",
                              pkt.Payload.size(), stream_.RTPMaxPayloadSize);
        }
        break;
      }
    }
    if (rtp_encoder_ != nullptr) {
      // The encoder below makes new packets from the payload; a unit whose payload is still nil
      // goes on with none.
      u.RTPPackets.clear();
    } else {
      passed_ = Passed{.ssrc = u.RTPPackets.back().SSRC,
                       .sequence_number = u.RTPPackets.back().SequenceNumber,
                       .time_offset = u.RTPPackets.front().Timestamp - static_cast<uint32_t>(packets_pts)};
    }
  }

  if (!u.NilPayload()) {
    // Runs before the remuxer, which puts the format's parameter sets in front of an IDR and so
    // must find the new ones already stored. The change goes through UpdateOutDesc because the
    // outgoing description shares this format.
    format_updater_(*out_format_, u.Payload,
                    [this](const std::function<void()>& change) { stream_.UpdateOutDesc(change); });
    u.Payload = unit_remuxer_(*out_format_, std::move(u.Payload));
    if (rtp_encoder_ != nullptr && !u.NilPayload()) {
      auto pkts = rtp_encoder_->Encode(u.Payload);
      if (!pkts) return common::Fail(std::move(pkts.error()));
      const uint32_t ts = static_cast<uint32_t>(u.PTS) + rtp_time_offset_;
      // Added rather than assigned, because the encoder's timestamps are relative to the unit:
      // five Opus packets of 960 ticks keep their steps from 0 to 3840.
      for (Packet& p : *pkts) p.Timestamp += ts;
      u.RTPPackets = std::move(*pkts);
    }
  }
  return common::Ok();
}

void StreamFormat::WriteUnit(RTPDecoder* decoder, unit::Unit u) {
  // What the readers let go since the last unit is freed here, where its
  // buffers were allocated.
  returns_->FreeAll();
  if (auto st = Complete(decoder, u); !st) {
    stream_.ProcessingError(std::move(st.error()));
    return;
  }

  // Counted after Complete, so these are the bytes of the outgoing packets, remuxed or not. The
  // same size goes to each reader with its push.
  uint64_t size = 0;
  for (const Packet& p : u.RTPPackets) size += p.MarshalSize();
  stream_.inbound_bytes_.fetch_add(size, std::memory_order_relaxed);

  // The packet consumers first, as the readers may be drained at once.
  stream_.WritePackets(out_media_, u.RTPPackets, u.NTP);

  // Without readers no shared unit is made and the decode-time runs don't advance.
  if (on_datas_.empty()) return;
  // One reference per reader, and the writer's own until its pushes are done.
  SharedUnit* shared = SharedUnit::Make(std::move(u), static_cast<int64_t>(on_datas_.size()) + 1, returns_);
  // Must be finished before the first push, since readers on other threads may read the infos
  // straight away.
  FillInfos(*shared);
  {
    assert(common::WakeBatch::Open() && "the substream opens a batch around its writes");
    // Room for every reader the pushes may wake.
    auto& woken = common::WakeBatch::Woken(readerWakes);
    woken.reserve(woken.size() + on_datas_.size());
    // The readers' queues were last touched by their own threads: their
    // lines are fetched ahead so that the misses overlap.
    constexpr size_t kAhead = 8;
    const size_t n = on_datas_.size();
    // With 20 readers, heads 0 to 15 and slots 0 to 7 are fetched here; the push to reader 0 then
    // fetches head 16 and slot 8, and so on until none are left.
    for (size_t i = 0; i < std::min(n, 2 * kAhead); ++i) on_datas_[i].reader->PrefetchHead();
    for (size_t i = 0; i < std::min(n, kAhead); ++i) on_datas_[i].reader->PrefetchSlot();
    for (size_t i = 0; i < n; ++i) {
      if (i + 2 * kAhead < n) on_datas_[i + 2 * kAhead].reader->PrefetchHead();
      if (i + kAhead < n) on_datas_[i + kAhead].reader->PrefetchSlot();
      const OnData& o = on_datas_[i];
      o.reader->Push({UnitRef(shared), InfoOf(*shared, i), o.callback, size});
    }
  }
  // Comes after the pushes because InfoOf picks each reader's entry by the run numbers this unit
  // was worked out with.
  if (by_run_) decode_times_->Settle(runs_);
  // Gives up the writer's own reference, which kept the unit alive while fast readers finished;
  // shared must not be used after this.
  shared->Release();
}

// ---- StreamMedia ----

StreamMedia::StreamMedia(Stream& stream, std::shared_ptr<rivelka::description::Media> orig_media)
    : orig_media_(std::move(orig_media)), out_media_(std::make_shared<rivelka::description::Media>()) {
  out_media_->Type = orig_media_->Type;
  out_media_->ID = orig_media_->ID;
  for (const auto& f : orig_media_->Formats) {
    // Each format keeps a reference to *out_media_, so that object must outlive formats_; the
    // member order ensures it, as formats_ is destroyed first.
    formats_.push_back(std::make_unique<StreamFormat>(stream, f, *out_media_));
    out_media_->Formats.push_back(formats_.back()->OutFormat());
  }
}

// Matches by address, not content: an equal format from another description gives nullptr.
StreamFormat* StreamMedia::Find(const fmt::Format* orig_format) const {
  for (const auto& f : formats_) {
    if (f->OrigFormat().get() == orig_format) return f.get();
  }
  return nullptr;
}

}  // namespace velm::stream
