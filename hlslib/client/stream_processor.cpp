// The processors of the HLS client's streams: each downloaded segment or
// part is parsed (fMP4 fragments, or one MPEG-TS stream read across
// segments), its samples are put on the shared timeline and handed to the
// processor of their track, which delivers them at their time.
#include <cstring>
#include <map>
#include <variant>

#include "common/format.hpp"
#include "hlslib/client/internal.hpp"
#include "hlslib/client/timing.hpp"
#include "medialib/formats/fmp4/init.hpp"
#include "medialib/formats/fmp4/part.hpp"
#include "medialib/formats/mpegts/codecs/codecs.hpp"
#include "medialib/formats/mpegts/reader.hpp"

namespace sundrel {

namespace {

// The most tracks of one stream.
constexpr size_t clientMaxTracksPerStream = 10;
// The most MPEG-TS samples held before the first one of the leading track.
constexpr size_t clientMaxMPEGTSQueuedSamples = 1000;
// The depth of an MPEG-TS track processor's queue.
constexpr size_t clientMPEGTSSampleQueueSize = 100;

// What a processor does with the end of its stream's downloads: report it,
// then wait for the end of the pool.
common::Task<common::Status> ReportEnd(ClientStreamProcessorParams& p, common::Error err) {
  // The error goes only to the stream downloader. The processor itself ends with Terminated, and
  // not before the pool has closed. p is held by reference across both waits, so it must outlive
  // them: both callers pass their own member p_.
  co_await p.StreamDownloader->onProcessorError(std::move(err));
  co_await p.Pool->waitClosed();
  co_return common::Fail(Terminated());
}

// ---- fMP4

using DecodePayloadFunc = std::function<common::Result<Client::Units>(const pelkora::fmp4::Sample& s)>;

// Chooses once per track how a sample's payload is split into units, so the per-sample path does
// not look at the codec again. A payload that cannot be split gives an error, which ends the track
// processor.
DecodePayloadFunc DecoderFor(const codecs::Codec& c) {
  // H265 shares this branch because its samples are split the same way; GetH264 yields one range
  // per NAL unit, and each range becomes one unit cut from the payload.
  if (std::holds_alternative<codecs::H264>(c) || std::holds_alternative<codecs::H265>(c)) {
    return [](const pelkora::fmp4::Sample& s) -> common::Result<Client::Units> {
      auto nalus = s.GetH264();
      if (!nalus) return common::Fail(nalus.error());
      Client::Units out;
      out.reserve(nalus->size());
      for (const auto& n : *nalus) out.push_back(s.Payload.Sub(n));
      return out;
    };
  }
  if (std::holds_alternative<codecs::AV1>(c)) {
    return [](const pelkora::fmp4::Sample& s) -> common::Result<Client::Units> {
      auto obus = s.GetAV1();
      if (!obus) return common::Fail(obus.error());
      Client::Units out;
      out.reserve(obus->size());
      for (auto& o : *obus) out.emplace_back(std::move(o));
      return out;
    };
  }
  // Other codecs are not split: the whole payload is a single unit.
  return [](const pelkora::fmp4::Sample& s) -> common::Result<Client::Units> { return Client::Units{s.Payload}; };
}

// One track's run of samples within one part. dts is the time of its first sample on the shared
// timeline, in units of the track's clock rate, and ntp is the wall-clock time of that same
// sample, if known.
struct ProcEntryFMP4 {
  // The parts of the segment: a track processor may still be reading them
  // when the pool's close has ended the stream processor's wait.
  std::shared_ptr<const pelkora::fmp4::Parts> parts;
  const pelkora::fmp4::PartTrack* partTrack = nullptr;  // in *parts
  int64_t dts = 0;
  std::optional<ClientTimePoint> ntp;
};

class ClientTrackProcessorFMP4 final : public ClientRunnable {
 public:
  // The initializer of decodePayload_ reads track_, not the moved-from parameter. This relies on
  // track_ being declared before decodePayload_, since members are initialized in declaration
  // order. The wait group belongs to the stream processor.
  ClientTrackProcessorFMP4(std::shared_ptr<ClientTrack> track, common::WaitGroup* segmentWaitGroup)
      : track_(std::move(track)), decodePayload_(DecoderFor(track_->Track->Codec)), wg_(segmentWaitGroup) {}

  common::Task<common::Status> run() override {
    while (true) {
      auto e = co_await queue_.Receive();
      if (!e) co_return common::Ok();
      auto st = co_await process(*e);
      // Done comes before the status check, so an entry that failed is also counted off and does
      // not hold up the stream processor's wait at the end of the segment.
      wg_->Done();  // onPartTrackProcessed
      if (!st) co_return st;
    }
  }

  common::Task<void> push(ProcEntryFMP4 e) { co_await queue_.Send(std::move(e)); }

 private:
  common::Task<common::Status> process(const ProcEntryFMP4& e) {
    // The fragment gives only a start time, so each sample's time is the sum of the durations
    // before it: from 9000 with durations of 3000, the samples get 9000, 12000 and 15000.
    int64_t dts = e.dts;
    const int64_t rate = track_->Track->ClockRate;
    for (const auto& sample : e.partTrack->Samples) {
      auto data = decodePayload_(sample);
      if (!data) co_return common::Fail(data.error());
      std::optional<ClientTimePoint> ntp;
      if (e.ntp) {
        // The wall-clock time moves on by the media time elapsed since the start of the run: at a
        // rate of 90000, a sample 45000 units in is 500,000,000 ns, or half a second, after e.ntp.
        ntp = *e.ntp + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                           std::chrono::nanoseconds(MultiplyAndDivide(dts - e.dts, 1'000'000'000, rate)));
      }
      // The sample carries its presentation time as an offset from dts, so pts is computed here,
      // before dts moves on to the next sample.
      auto st = co_await track_->handleData(dts + sample.PTSOffset, dts, ntp, *data);
      if (!st) co_return st;
      dts += sample.Duration;
    }
    co_return common::Ok();
  }

  std::shared_ptr<ClientTrack> track_;
  DecodePayloadFunc decodePayload_;
  common::WaitGroup* wg_;
  // With a depth of one, a slow track soon makes push wait, which holds back the stream processor
  // instead of piling up entries.
  common::Channel<ProcEntryFMP4> queue_{1};
};

class ClientStreamProcessorFMP4 final : public ClientRunnable {
 public:
  explicit ClientStreamProcessorFMP4(ClientStreamProcessorParams p) : p_(std::move(p)) {}

  common::Task<common::Status> run() override {
    pelkora::mp4::BytesReader r(*p_.InitFile);
    if (auto st = init_.Unmarshal(r); !st) co_return st;
    // The count covers all tracks of the init file, including those of codecs that would be left
    // out below.
    if (!p_.IsLeading && init_.Tracks.size() != 1) {
      co_return common::Fail("rendition playlists with multiple tracks are not supported");
    }

    // Tracks of codecs that the client does not deliver are left out, and
    // their samples ignored.
    std::vector<std::shared_ptr<Track>> tracks;
    for (const auto& it : init_.Tracks) {
      auto codec = fromFMP4(it.Codec);
      if (!codec) continue;
      auto t = std::make_shared<Track>();
      t->Codec = std::move(*codec);
      t->ClockRate = static_cast<int>(it.TimeScale);
      if (!p_.IsLeading && p_.Rendition) {
        t->Name = p_.Rendition->Name;
        t->Language = p_.Rendition->Language;
        t->IsDefault = p_.Rendition->Default;
      }
      // The first video track leads, else the first track.
      if (leadingTrackID_ < 0 || (!leadingIsVideo_ && codecs::IsVideo(t->Codec))) {
        // For audio 1, video 2, video 3: track 1 is taken because nothing is set yet, track 2
        // replaces it as the first video, and track 3 changes nothing because leadingIsVideo_ is
        // already true.
        leadingTrackID_ = it.ID;
        leadingTimeScale_ = it.TimeScale;
        leadingIsVideo_ = codecs::IsVideo(t->Codec);
      }
      // Grows in step with tracks, kept entries only, because processSegment and TrackRate pair
      // the IDs with clientStreamTracks_ by index.
      trackIDs_.push_back(it.ID);
      tracks.push_back(std::move(t));
    }
    if (tracks.empty()) co_return common::Fail("no supported tracks found");
    if (tracks.size() > clientMaxTracksPerStream) co_return common::Fail("too many tracks per stream");

    clientStreamTracks_ = co_await p_.StreamDownloader->setTracks(tracks);
    // A differing count means that the tracks were not set up. Stopping here also keeps the later
    // indexing by position within bounds.
    if (clientStreamTracks_.size() != tracks.size()) co_return common::Fail(Terminated());

    while (true) {
      ClientSegmentData d = co_await p_.SegmentQueue->pull();
      // The end of the downloads arrives through the same queue as the segments, as an item with
      // an error, so the segments queued before it are processed first.
      if (d.Error) co_return co_await ReportEnd(p_, std::move(*d.Error));
      if (auto st = co_await processSegment(d); !st) co_return st;
    }
  }

 private:
  common::Task<common::Status> processSegment(const ClientSegmentData& d) {
    auto owned = std::make_shared<pelkora::fmp4::Parts>();
    if (auto st = owned->Unmarshal(d.Payload); !st) co_return st;
    std::shared_ptr<const pelkora::fmp4::Parts> shared = std::move(owned);
    const pelkora::fmp4::Parts& parts = *shared;

    // The first run of the leading track, in part order, is the segment's time reference: its
    // BaseTime becomes the origin of the timeline on the first segment and is what the segment's
    // date is tied to. A segment without one is refused.
    const pelkora::fmp4::PartTrack* leading = nullptr;
    for (const auto& part : parts) {
      for (const auto& pt : part.Tracks) {
        if (leading == nullptr && pt.ID == leadingTrackID_) leading = &pt;
      }
    }
    if (leading == nullptr) co_return common::Fail("could not find data of leading track");

    // Done with the first segment rather than in run, since the time converter needs the leading
    // track's first BaseTime, which the init file does not give.
    if (trackProcessors_.empty()) {
      for (size_t i = 0; i < clientStreamTracks_.size(); ++i) {
        auto tp = std::make_shared<ClientTrackProcessorFMP4>(clientStreamTracks_[i], &segmentWaitGroup_);
        p_.Pool->add(tp);
        trackProcessors_[trackIDs_[i]] = tp;
      }
      if (p_.IsLeading) {
        timeConv_ = std::make_shared<ClientTimeConvFMP4>(leadingTimeScale_, leading->BaseTime);
        p_.Parent->setTimeConv(timeConv_);
      } else {
        // Only the leading stream creates the converter. Other streams wait for it, so that their
        // samples land on the same timeline. The cast gives null when the leading stream is
        // MPEG-TS.
        auto conv = co_await p_.Parent->waitTimeConv();
        timeConv_ = std::dynamic_pointer_cast<ClientTimeConvFMP4>(conv);
        if (!timeConv_) co_return common::Fail("stream playlists are mixed MPEG-TS/fMP4");
      }
    }

    if (p_.IsLeading) {
      if (d.DateTime) {
        // The date is tied to the leading track's first sample of the segment, and renewed by each
        // later segment that has a date.
        timeConv_->setNTP(*d.DateTime, timeConv_->relative(leading->BaseTime, leadingTimeScale_), leadingTimeScale_);
      }
      // Set after setNTP, so that whoever waits for the signal finds the date in place, and set
      // even when the segment has no date, so that the wait still ends. The check is for later
      // segments, when it is already set.
      if (!timeConv_->ChLeadingNTPReceived.IsSet()) timeConv_->ChLeadingNTPReceived.Set();
    }

    for (const auto& part : parts) {
      for (const auto& pt : part.Tracks) {
        auto it = trackProcessors_.find(pt.ID);
        if (it == trackProcessors_.end()) continue;
        const int64_t rate = TrackRate(pt.ID);
        const int64_t dts = timeConv_->relative(pt.BaseTime, rate);
        auto ntp = co_await timeConv_->getNTP(dts, rate);
        // Counted before the push: the track processor may finish the entry and call Done before
        // push returns here.
        segmentWaitGroup_.Add();
        ProcEntryFMP4 entry{shared, &pt, dts, ntp};
        co_await it->second->push(std::move(entry));
      }
    }
    // The next segment is not pulled until every entry of this one has been handled, which also
    // brings the count back to zero for reuse.
    co_await segmentWaitGroup_.Wait();
    co_return common::Ok();
  }

  // Gives the clock rate of a kept track. The fallback is not reached from processSegment, which
  // asks only for IDs found in trackProcessors_, and those come from trackIDs_.
  int64_t TrackRate(int id) const {
    for (size_t i = 0; i < trackIDs_.size(); ++i) {
      if (trackIDs_[i] == id) return clientStreamTracks_[i]->Track->ClockRate;
    }
    return 1;
  }

  ClientStreamProcessorParams p_;
  pelkora::fmp4::Init init_;
  // Negative means that no track has been chosen yet.
  int leadingTrackID_ = -1;
  uint32_t leadingTimeScale_ = 1;
  bool leadingIsVideo_ = false;
  std::vector<int> trackIDs_;  // of the kept tracks, in order
  std::vector<std::shared_ptr<ClientTrack>> clientStreamTracks_;
  std::map<int, std::shared_ptr<ClientTrackProcessorFMP4>> trackProcessors_;
  std::shared_ptr<ClientTimeConvFMP4> timeConv_;
  common::WaitGroup segmentWaitGroup_;
};

// ---- MPEG-TS

// The reader's byte source, pointed at each segment in turn.
class SwitchableReader final : public common::Reader {
 public:
  // Swaps the bytes under a reader that stays the same, so the reader's parsing state carries over
  // from one segment to the next.
  void Set(common::SharedBytes b) {
    bytes_ = std::move(b);
    pos_ = 0;
  }
  common::Result<size_t> Read(std::span<uint8_t> buf) override {
    if (buf.empty()) return size_t{0};
    // This marks the end of the current segment, not of the stream: after the next Set, reads
    // succeed again. With 10 bytes and a buffer of 8, the calls give 8, then 2, then ErrEOF.
    if (pos_ >= bytes_.size()) return common::Fail(common::ErrEOF);
    const size_t n = std::min(buf.size(), bytes_.size() - pos_);
    std::memcpy(buf.data(), bytes_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  common::SharedBytes bytes_;
  size_t pos_ = 0;
};

// A sample after conversion to the shared timeline; PendingSample holds the same data with the
// times as read from the stream.
struct ProcEntryMPEGTS {
  int64_t pts = 0;
  int64_t dts = 0;
  std::optional<ClientTimePoint> ntp;
  Client::Units data;
};

class ClientTrackProcessorMPEGTS final : public ClientRunnable {
 public:
  ClientTrackProcessorMPEGTS(std::shared_ptr<ClientTrack> track, common::Channel<bool>* done)
      : track_(std::move(track)), done_(done) {}

  common::Task<common::Status> run() override {
    while (true) {
      auto e = co_await queue_.Receive();
      // Two levels of optional: the outer one is empty when the queue has ended, the inner one
      // when a segment has. The end marker travels in the same queue as the samples, so it is
      // answered only after all samples before it were handled.
      if (!e) co_return common::Ok();
      if (!*e) {  // the end of a segment
        co_await done_->Send(true);
        continue;
      }
      auto st = co_await track_->handleData((*e)->pts, (*e)->dts, (*e)->ntp, (*e)->data);
      if (!st) co_return st;
    }
  }

  // An entry, or none for the end of a segment.
  common::Task<void> push(std::optional<ProcEntryMPEGTS> e) { co_await queue_.Send(std::move(e)); }

 private:
  std::shared_ptr<ClientTrack> track_;
  // Shared by all track processors of the stream. The tokens do not say which track they come
  // from; the stream processor only counts them.
  common::Channel<bool>* done_;
  common::Channel<std::optional<ProcEntryMPEGTS>> queue_{clientMPEGTSSampleQueueSize};
};

struct PendingSample {
  // Not owning: trackProcessors_ keeps the processor alive as long as samples can refer to it.
  ClientTrackProcessorMPEGTS* tp = nullptr;
  bool isLeadingTrack = false;
  int64_t rawPTS = 0;
  int64_t rawDTS = 0;
  Client::Units data;
};

class ClientStreamProcessorMPEGTS final : public ClientRunnable {
 public:
  explicit ClientStreamProcessorMPEGTS(ClientStreamProcessorParams p) : p_(std::move(p)) {}

  common::Task<common::Status> run() override {
    while (true) {
      ClientSegmentData d = co_await p_.SegmentQueue->pull();
      if (d.Error) co_return co_await ReportEnd(p_, std::move(*d.Error));
      if (auto st = co_await processSegment(d); !st) co_return st;
    }
  }

 private:
  common::Task<common::Status> processSegment(const ClientSegmentData& d) {
    switchable_.Set(d.Payload);
    // The reader is created once, with the first segment. Set must come first, because Initialize
    // already reads from switchable_ to find the tracks.
    if (!reader_) {
      if (auto st = co_await initializeReader(); !st) co_return st;
    }
    curDateTime_ = d.DateTime;
    leadingTrackFound_ = false;
    dateTimeProcessed_ = false;

    while (true) {
      // The status is looked at only after the samples were taken on, so a sample handed over by
      // the very call that reports the end of the segment is still delivered.
      auto st = reader_->Read();
      // The reader calls at most one callback per item: its sample, if any,
      // is taken on here, where waiting is possible.
      if (!samples_.empty()) {
        std::vector<PendingSample> taken;
        // Empties samples_ before the first wait, leaving it ready for the next Read.
        taken.swap(samples_);
        for (auto& s : taken) {
          if (auto pst = co_await processSample(std::move(s)); !pst) co_return pst;
        }
      }
      if (!st) {
        if (st.error().Is(common::ErrEOF)) break;
        co_return st;
      }
    }
    if (!leadingTrackFound_) co_return common::Fail("could not find data of leading track");

    for (auto& [t, tp] : trackProcessors_) {
      // Every track gets a marker, even one without samples in this segment, because the loop
      // below expects one token per track processor, in whatever order they finish.
      std::optional<ProcEntryMPEGTS> end;
      co_await tp->push(std::move(end));
    }
    for (size_t i = 0; i < trackProcessors_.size(); ++i) co_await chTrackProcessorDone_.Receive();
    co_return common::Ok();
  }

  common::Task<common::Status> initializeReader() {
    reader_ = std::make_unique<pelkora::mpegts::Reader>();
    reader_->R = &switchable_;
    if (auto st = reader_->Initialize(); !st) co_return st;
    reader_->OnDecodeError([this](const common::Error& err) {
      if (p_.OnDecodeError) p_.OnDecodeError(err);
    });

    namespace ts = pelkora::mpegts::codecs;
    std::vector<std::shared_ptr<pelkora::mpegts::Track>> kept;
    for (const auto& t : reader_->Tracks()) {
      const ts::Kind k = t->Codec->Kind();
      if (k == ts::Kind::H264 || k == ts::Kind::MPEG4Audio || k == ts::Kind::KLV) kept.push_back(t);
    }
    if (kept.empty()) co_return common::Fail("no supported tracks found");
    const pelkora::mpegts::Track* leading = nullptr;
    // Three choices in turn: the first H264 track, else the first that is not KLV, else the first
    // of all. KLV, audio, H264 gives H264; KLV, audio gives audio; KLV alone leads itself.
    for (const auto& t : kept) {
      if (leading == nullptr && t->Codec->Kind() == ts::Kind::H264) leading = t.get();
    }
    for (const auto& t : kept) {
      if (leading == nullptr && t->Codec->Kind() != ts::Kind::KLV) leading = t.get();
    }
    if (leading == nullptr) leading = kept.front().get();

    std::vector<std::shared_ptr<Track>> tracks;
    for (const auto& t : kept) {
      auto track = std::make_shared<Track>();
      // MPEG-TS timestamps run at 90 kHz whatever the codec.
      track->ClockRate = 90000;
      if (t->Codec->Kind() == ts::Kind::H264) {
        track->Codec = codecs::H264{};
      } else if (const auto* a = ts::As<ts::MPEG4Audio>(*t->Codec)) {
        track->Codec = codecs::MPEG4Audio{a->Config};
      } else {
        // Only KLV can remain here, given the filter on kept, so the result of As is used
        // unchecked.
        track->Codec = codecs::KLV{ts::As<ts::KLV>(*t->Codec)->Synchronous};
      }
      tracks.push_back(std::move(track));
    }
    if (tracks.size() > clientMaxTracksPerStream) co_return common::Fail("too many tracks per stream");

    auto cts = co_await p_.StreamDownloader->setTracks(tracks);
    if (cts.size() != tracks.size()) co_return common::Fail(Terminated());

    // kept, tracks and cts run in parallel: index i is the same track in all three.
    for (size_t i = 0; i < kept.size(); ++i) {
      auto tp = std::make_shared<ClientTrackProcessorMPEGTS>(cts[i], &chTrackProcessorDone_);
      p_.Pool->add(tp);
      // The key only tells the entries apart; nothing reads through it.
      trackProcessors_[tracks[i].get()] = tp;
      ClientTrackProcessorMPEGTS* raw = tp.get();
      const bool isLeading = kept[i].get() == leading;
      const pelkora::mpegts::Track& t = *kept[i];
      if (t.Codec->Kind() == ts::Kind::H264) {
        // The callbacks are plain functions and cannot wait, so they only store the sample;
        // processSegment takes it on after Read returns.
        reader_->OnDataH264(t, [this, raw, isLeading](int64_t pts, int64_t dts,
                                                      std::span<const common::SharedBytes> au) {
          samples_.push_back({raw, isLeading, pts, dts, Client::Units(au.begin(), au.end())});
          return common::Ok();
        });
      } else if (t.Codec->Kind() == ts::Kind::MPEG4Audio) {
        reader_->OnDataMPEG4Audio(t, [this, raw, isLeading](int64_t pts, std::span<const common::SharedBytes> aus) {
          // Audio has a single timestamp, which serves as both pts and dts.
          samples_.push_back({raw, isLeading, pts, pts, Client::Units(aus.begin(), aus.end())});
          return common::Ok();
        });
      } else {
        reader_->OnDataKLV(t, [this, raw, isLeading](int64_t pts, const common::SharedBytes& unit) {
          samples_.push_back({raw, isLeading, pts, pts, Client::Units{unit}});
          return common::Ok();
        });
      }
    }
    co_return common::Ok();
  }

  // Until the converter exists, samples of other tracks are held back, up to a limit. The first
  // leading sample then provides the converter, and from there on samples go straight to
  // processSample2.
  common::Task<common::Status> processSample(PendingSample s) {
    if (s.isLeadingTrack) leadingTrackFound_ = true;
    if (timeConv_) co_return co_await processSample2(std::move(s));
    if (!s.isLeadingTrack) {
      if (queuedSamples_.size() >= clientMaxMPEGTSQueuedSamples) co_return common::Fail("too many queued samples");
      queuedSamples_.push_back(std::move(s));
      co_return common::Ok();
    }
    if (p_.IsLeading) {
      // The first leading sample's dts becomes the origin of the timeline shared by all streams.
      timeConv_ = std::make_shared<ClientTimeConvMPEGTS>(s.rawDTS);
      p_.Parent->setTimeConv(timeConv_);
    } else {
      auto conv = co_await p_.Parent->waitTimeConv();
      timeConv_ = std::dynamic_pointer_cast<ClientTimeConvMPEGTS>(conv);
      if (!timeConv_) co_return common::Fail("stream playlists are mixed MPEGTS/FMP4");
    }
    // The leading sample goes ahead of the held ones although they were read earlier: in the
    // leading stream it is the one that sets the date and the signal, which must precede their
    // getNTP calls.
    if (auto st = co_await processSample2(std::move(s)); !st) co_return st;
    std::vector<PendingSample> held;
    held.swap(queuedSamples_);
    for (auto& h : held) {
      if (auto st = co_await processSample2(std::move(h)); !st) co_return st;
    }
    co_return common::Ok();
  }

  common::Task<common::Status> processSample2(PendingSample s) {
    const int64_t pts = timeConv_->convert(s.rawPTS);
    const int64_t dts = timeConv_->convert(s.rawDTS);
    // Runs once per segment, on the first sample of the leading track in the leading stream, and
    // ties the segment's date to that sample's dts. It must stay before getNTP below, so that this
    // sample already uses the new date.
    if (p_.IsLeading && s.isLeadingTrack && !dateTimeProcessed_) {
      dateTimeProcessed_ = true;
      if (curDateTime_) timeConv_->setNTP(*curDateTime_, dts);
      if (!timeConv_->ChLeadingNTPReceived.IsSet()) timeConv_->ChLeadingNTPReceived.Set();
    }
    auto ntp = co_await timeConv_->getNTP(dts);
    // (Named: g++ 12 mishandles temporaries inside a co_await expression.)
    std::optional<ProcEntryMPEGTS> entry = ProcEntryMPEGTS{pts, dts, ntp, std::move(s.data)};
    co_await s.tp->push(std::move(entry));
    co_return common::Ok();
  }

  ClientStreamProcessorParams p_;
  SwitchableReader switchable_;
  std::unique_ptr<pelkora::mpegts::Reader> reader_;
  std::map<const Track*, std::shared_ptr<ClientTrackProcessorMPEGTS>> trackProcessors_;
  std::optional<ClientTimePoint> curDateTime_;
  bool leadingTrackFound_ = false;
  bool dateTimeProcessed_ = false;
  std::shared_ptr<ClientTimeConvMPEGTS> timeConv_;
  std::vector<PendingSample> samples_;        // handed over by the reader's callbacks
  std::vector<PendingSample> queuedSamples_;  // held until the converter exists
  // As deep as the most tracks of a stream, so the tokens of one segment fit even before the
  // stream processor starts to receive them.
  common::Channel<bool> chTrackProcessorDone_{10};
};

}  // namespace

std::shared_ptr<ClientRunnable> newClientStreamProcessor(ClientStreamProcessorParams p) {
  // An init file is what tells the formats apart. The fMP4 processor dereferences InitFile without
  // a check, so it must be created only on this branch.
  if (p.InitFile) return std::make_shared<ClientStreamProcessorFMP4>(std::move(p));
  return std::make_shared<ClientStreamProcessorMPEGTS>(std::move(p));
}

}  // namespace sundrel
