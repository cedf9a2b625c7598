/*
 * Carries units from the current writer to packet consumers and readers, and manages the handover
 * between writers. A SubStream is prepared without touching the current writer, then made current
 * under the write lock of mutex_; its WriteUnit takes that lock shared and passes the unit to the
 * matching StreamFormat. On an always-available stream the handover also shifts the new writer's
 * time to follow the last unit, using the timeline kept under time_mutex_. Where both locks are
 * needed, mutex_ is taken before time_mutex_. Blocking calls are for threads outside the pool, and
 * their awaitable twins for its tasks.
 */
#include "internal/stream/stream.hpp"

#include <cassert>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/use_future.hpp>

#include "common/blocking.hpp"
#include "internal/errordumper/errordumper.hpp"
#include "internal/stream/offline_sub_stream.hpp"
#include "internal/stream/stream_format.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"

namespace velm::stream {

namespace asio = common::asio;
namespace fmt = rivelka::format;
using rivelka::description::Media;
using rivelka::description::Session;

namespace {

// Runs a task of the stream on the runtime and waits for it: the blocking
// forms of the stream's awaitable operations.
template <typename T>
T Blocking(common::Runtime& runtime, common::Task<T> task) {
  // A pool thread that blocked here would be missing from the pool that has to run the awaited
  // task, which could then never finish.
  assert(!common::Runtime::OnPoolThread());
  return common::RunBlocking(runtime, std::move(task));
}

}  // namespace

// ---- SubStream internals ----

struct SubStream::Format {
  std::shared_ptr<fmt::Format> in_format;
  // Borrowed from the stream's medias_, which outlives the sub-stream.
  StreamFormat* stream_format = nullptr;
  // Null when the writer hands in payloads, and also when the format has no depacketiser.
  std::unique_ptr<RTPDecoder> rtp_decoder;
};

struct SubStream::Media {
  std::shared_ptr<rivelka::description::Media> in_media;
  std::vector<std::unique_ptr<Format>> formats;
};

// ---- Stream ----

Stream::Stream() = default;

// An Initialize that failed after the error counter was made still calls for a Close; a stream
// that never got that far may be dropped as it is.
Stream::~Stream() {
  // The path closes the stream before dropping it.
  assert(inbound_frames_in_error_ == nullptr || closed_);
}

std::chrono::system_clock::time_point Stream::Now() const { return WallClock->WallNow(); }

common::Status Stream::Initialize() {
  assert(Runtime != nullptr && Parent != nullptr);
  if (AlwaysAvailable) {
    // The caller leaves OrigDesc unset and turns ReplaceNTP on itself; neither is corrected here.
    assert(OrigDesc == nullptr && ReplaceNTP);
    auto desc = BuildOfflineDesc(*this);
    if (!desc) return common::Fail(std::move(desc.error()));
    offline_desc_ = *desc;
    OrigDesc = *desc;
  }
  assert(OrigDesc != nullptr);

  inbound_frames_in_error_ = std::make_unique<errordumper::Dumper>(*Runtime);
  // A single error since the last report is logged in full; several are folded into their count
  // and the last one.
  inbound_frames_in_error_->OnReport = [this](uint64_t n, const common::Error& last) {
    if (n == 1) {
      Parent->Log(logger::Level::Warn, "processing error: %v", last);
    } else {
      Parent->Log(logger::Level::Warn, "%d processing errors, last was: %v", n, last);
    }
  };
  inbound_frames_in_error_->Start();
  last_system_time_ = Now();

  out_desc_ = std::make_shared<Session>();
  out_desc_->Title = OrigDesc->Title;
  // medias_ and the outgoing description are filled in the order of OrigDesc. Prepare relies on
  // this when it finds a writer's formats by index.
  for (const auto& m : OrigDesc->Medias) {
    medias_.push_back(std::make_unique<StreamMedia>(*this, m));
    out_desc_->Medias.push_back(medias_.back()->OutMedia());
  }

  // Comes last because the offline content is a writer too, and a writer needs medias_ complete.
  if (AlwaysAvailable) {
    auto offline = OfflineSubStream::Start(*this);
    if (!offline) return common::Fail(std::move(offline.error()));
    offline_sub_stream_ = std::move(*offline);
  }
  return common::Ok();
}

// Without an error counter Initialize did not get far enough to start anything, so marking the
// stream closed is enough and the runtime, which may be unset, is not touched.
void Stream::Close() {
  if (closed_ || inbound_frames_in_error_ == nullptr) {
    closed_ = true;
    return;
  }
  Blocking(*Runtime, AsyncClose());
}

// The offline content ends first, while the error counter and the consumers it writes to still
// work.
common::Task<void> Stream::AsyncClose() {
  if (closed_) co_return;
  if (offline_sub_stream_ != nullptr) {
    co_await offline_sub_stream_->Close(false);
    offline_sub_stream_.reset();
  }
  if (inbound_frames_in_error_ != nullptr) co_await inbound_frames_in_error_->AsyncStop();
  // Writers hold this lock shared for the whole of a write, so taking it exclusively waits for
  // units in progress before the consumers are closed. The consumers stay in the list, and
  // OutboundBytes goes on adding up their counts.
  std::unique_lock lock(mutex_);
  closed_ = true;
  // A writer that has not noticed yet writes into nothing from now on.
  sub_stream_ = nullptr;
  for (const auto& c : packet_consumers_) c.consumer->Close();
}

common::Status Stream::StartOfflineSubStream() {
  if (!AlwaysAvailable) return common::Fail("the stream has no offline content");
  // The flag is cleared after a successful build, so a description that fails to build is tried
  // again at the next start.
  if (offline_changed_) {
    auto desc = BuildOfflineDesc(*this);
    if (!desc) return common::Fail(std::move(desc.error()));
    offline_desc_ = *desc;
    offline_changed_ = false;
  }
  auto offline = OfflineSubStream::Start(*this);
  if (!offline) return common::Fail(std::move(offline.error()));
  Parent->Log(logger::Level::Info, "stream is offline");
  offline_sub_stream_ = std::move(*offline);
  return common::Ok();
}

// The old content is stopped before the new one is tried: if the start fails, the stream is left
// with no offline content playing.
common::Task<common::Status> Stream::RestartOfflineSubStream() {
  co_await StopOffline(false);
  co_return StartOfflineSubStream();
}

common::Status Stream::SetOfflineContent(std::vector<conf::AlwaysAvailableTrack> tracks, std::string file) {
  if (!AlwaysAvailable) {
    // The writer's units wait while the formats change.
    std::unique_lock lock(mutex_);
    // Encoders come first, since this is the step that can fail; NTP estimation and the
    // always-available flags follow once all formats have passed.
    for (const auto& m : medias_) {
      for (const auto& f : m->Formats()) {
        if (auto st = f->ContinueWithEncoder(); !st) return st;
      }
    }
    for (const auto& m : medias_) {
      for (const auto& f : m->Formats()) f->EstimateNTP();
    }
    // The time runs on from what the writer wrote so far: a writer that
    // follows (the offline content, once this one leaves) starts after it,
    // even when this one writes nothing more.
    {
      std::lock_guard time_lock(time_mutex_);
      // The timeline continues from the furthest format: with video at 3.0 s and audio at 3.2 s,
      // last_pts_ becomes 3.2 s. Formats without a time yet are skipped. The first time found is
      // taken whatever its value, so the initial 0 does not count as a written time.
      for (const auto& m : medias_) {
        for (const auto& f : m->Formats()) {
          const auto t = f->LastTime();
          if (!t) continue;
          if (!first_time_received_ || *t > last_pts_) last_pts_ = *t;
          first_time_received_ = true;
        }
      }
      // When nothing was written, first_time_received_ stays false and the next writer starts at
      // offset 0.
      if (first_time_received_) last_system_time_ = Now();
    }
    ReplaceNTP = true;
    AlwaysAvailable = true;
  }
  AlwaysAvailableTracks = std::move(tracks);
  AlwaysAvailableFile = std::move(file);
  // Nothing is rebuilt here; content already playing goes on until the next start.
  offline_changed_ = true;
  return common::Ok();
}

uint64_t Stream::InboundBytes() const { return inbound_bytes_.load(std::memory_order_relaxed); }

uint64_t Stream::OutboundBytes() const {
  std::shared_lock lock(mutex_);
  uint64_t n = outbound_bytes_.load(std::memory_order_relaxed);
  for (const auto& c : packet_consumers_) n += c.consumer->OutboundBytes();
  return n;
}

uint64_t Stream::InboundFramesInError() const {
  return inbound_frames_in_error_ != nullptr ? inbound_frames_in_error_->Get() : 0;
}

// Makers are told apart by address. The write lock is held while the maker runs, so it must not
// call back into stream methods that lock mutex_. The returned pointer survives later additions,
// because the vector moves the owning pointers and not the consumers.
common::Result<PacketConsumer*> Stream::PacketConsumerOf(PacketConsumerMaker& maker) {
  std::unique_lock lock(mutex_);
  if (closed_) return common::Fail(common::ErrTerminated);
  for (const auto& c : packet_consumers_) {
    if (c.maker == &maker) return c.consumer.get();
  }
  // The consumer gets the live description and not a copy, which is why UpdateOutDesc has to
  // announce changes to it.
  auto created = maker.NewPacketConsumer(out_desc_);
  if (!created) return common::Fail(std::move(created.error()));
  packet_consumers_.push_back({&maker, std::move(*created)});
  return packet_consumers_.back().consumer.get();
}

std::shared_ptr<Session> Stream::OutDescCopy() const {
  std::shared_lock lock(out_desc_mutex_);
  auto out = std::make_shared<Session>();
  out->Title = out_desc_->Title;
  for (const auto& m : out_desc_->Medias) {
    auto copy = std::make_shared<Media>();
    copy->Type = m->Type;
    copy->ID = m->ID;
    // Formats are cloned because the stream goes on changing the parameter sets of its own ones.
    for (const auto& f : m->Formats) copy->Formats.push_back(f->Clone());
    out->Medias.push_back(std::move(copy));
  }
  return out;
}

// Consumers reload while out_desc_mutex_ is held exclusively, so a ReloadDesc that called
// OutDescCopy would deadlock.
void Stream::UpdateOutDesc(const std::function<void()>& change) {
  std::unique_lock lock(out_desc_mutex_);
  change();
  // Raised before the lock is released: whoever sees the new count and then asks for a copy waits
  // for the lock and gets the changed description.
  out_desc_generation_.fetch_add(1, std::memory_order_acq_rel);
  // Under the read lock of mutex_ (every writer holds it), so that the
  // consumers do not change meanwhile.
  for (const auto& c : packet_consumers_) c.consumer->ReloadDesc();
}

void Stream::UpdateLastTime(std::chrono::nanoseconds pts) {
  std::lock_guard lock(time_mutex_);
  first_time_received_ = true;
  if (pts > last_pts_) last_pts_ = pts;
  last_system_time_ = Now();
}

void Stream::WritePackets(const Media& out_media, const std::vector<rivelka::rtp::Packet>& pkts,
                          std::chrono::system_clock::time_point ntp) {
  for (const auto& c : packet_consumers_) {
    // A failing consumer is logged and passed over, so the others still get the packets.
    if (auto st = c.consumer->WritePackets(out_media, pkts, ntp); !st) {
      Parent->Log(logger::Level::Error, "error writing packet to %s: %v", c.consumer->Name(), st.error());
    }
  }
}

void Stream::ProcessingError(common::Error err) { inbound_frames_in_error_->Add(std::move(err)); }

common::Status Stream::AddReader(Reader& reader) {
  auto& state = *reader.state_;
  assert(!state.Started());
  state.skip_outbound_bytes = reader.SkipOutboundBytes;
  state.never_blocks = reader.NeverBlocks;
  state.parent = reader.Parent;
  // The reader's task and queue start before it is registered, since a writer may push a unit as
  // soon as the lock below is released. On failure nothing has been registered.
  if (auto st = state.Start(*Runtime, &outbound_bytes_, static_cast<uint64_t>(WriteQueueSize), reader.RingSlots); !st) {
    return st;
  }
  {
    std::unique_lock lock(mutex_);
    readers_.push_back(&state);
    for (const auto& reg : state.registrations) {
      for (const auto& m : medias_) {
        // Medias are matched by identity, so a reader must register with the objects of OrigDesc;
        // a registration for another media or format is skipped. The formats keep a pointer to the
        // callback, so the registrations must stay in place until the reader is removed.
        if (m->OrigMedia() != reg.media) continue;
        if (StreamFormat* f = m->Find(reg.format.get())) f->AddReader(&state, &reg.callback);
      }
    }
  }
  // Set after registration, so whoever waits for a reader finds it in place. It is not reset when
  // readers leave.
  if (!has_readers_.IsSet()) has_readers_.Set();
  return common::Ok();
}

// Once the write lock has been held, no write in progress can still reach the reader, and later
// ones no longer find it.
void Stream::UnregisterReader(ReaderState& state) {
  std::unique_lock lock(mutex_);
  std::erase(readers_, &state);
  for (const auto& m : medias_) {
    for (const auto& f : m->Formats()) f->RemoveReader(&state);
  }
}

// Order matters: unregistering stops new units, closing the queue lets the task end, and only then
// is its end awaited. A reader that was not started has no task to wait for.
void Stream::RemoveReader(Reader& reader) {
  auto state = reader.state_;
  if (!state->Started()) return;
  UnregisterReader(*state);
  state->CloseQueue();
  state->StopCounter();
  state->Ended().WaitBlocking();
}

namespace {

// A removed reader's counter stopped and its task ended.
common::Task<void> AwaitReaderEnd(std::shared_ptr<ReaderState> state) {
  co_await state->AsyncStopCounter();
  co_await state->Ended().Wait();
}

}  // namespace

common::Task<void> Stream::AsyncRemoveReader(Reader& reader) {
  auto state = reader.state_;
  if (!state->Started()) co_return;
  UnregisterReader(*state);
  state->CloseQueue();
  // The caller's reader may go only once it has ended, so the waits run as
  // a task of their own that the caller's cancellation does not reach: a
  // caller cancelled while it removes its reader (a destination whose path
  // closes just as its connection failed) still returns with it ended.
  co_await asio::co_spawn(co_await asio::this_coro::executor, AwaitReaderEnd(std::move(state)),
                          asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
}

namespace {

using FlushMarks = std::vector<std::pair<std::shared_ptr<ReaderState>, uint64_t>>;

common::Task<void> AwaitFlushMarks(const FlushMarks& marks) {
  // Waiting in turn takes as long as the slowest reader, since the readers work through their
  // queues independently.
  for (const auto& [state, n] : marks) co_await state->AwaitFlushMark(n);
}

// On a strand of its own, where the marks race the bound.
common::Task<void> AwaitFlushMarks(FlushMarks marks, common::Clock& clock) {
  using namespace boost::asio::experimental::awaitable_operators;
  common::Timer bound(co_await asio::this_coro::executor, clock);
  bound.Reset(readerFlushLimit);
  // Whichever side finishes first cancels the other, so a reader stuck in a callback delays this
  // by readerFlushLimit at most. The marks live in this coroutine's frame, which keeps the
  // reference given to the inner wait valid.
  co_await (AwaitFlushMarks(marks) || bound.Wait());
}

}  // namespace

common::Task<void> Stream::AsyncFlushReaders() {
  FlushMarks marks;
  {
    // The lock is dropped before anything is awaited, as holding it would stall the readers'
    // removal and a coroutine may resume on another thread. The shared pointers keep the states
    // alive if their readers are removed meanwhile.
    std::shared_lock lock(mutex_);
    marks.reserve(readers_.size());
    for (auto* r : readers_) {
      if (auto n = r->PushFlushMark()) marks.emplace_back(r->shared_from_this(), *n);
    }
  }
  if (marks.empty()) co_return;
  co_await asio::co_spawn(Runtime->MakeStrand(), AwaitFlushMarks(std::move(marks), *Clock), asio::use_awaitable);
}

void Stream::WaitForReaders() { has_readers_.WaitBlocking(); }

common::Task<void> Stream::AsyncWaitForReaders() { co_await has_readers_.Wait(); }

common::Task<void> Stream::StopOffline(bool wait_last_sample) {
  if (offline_sub_stream_ == nullptr) co_return;
  co_await offline_sub_stream_->Close(wait_last_sample);
  offline_sub_stream_.reset();
}

// ---- SubStream ----

SubStream::SubStream() = default;

SubStream::~SubStream() {
  if (Stream == nullptr) return;
  std::unique_lock lock(Stream->mutex_);
  // A newer writer may have taken over already; its registration must not be cleared.
  if (Stream->sub_stream_ == this) Stream->sub_stream_ = nullptr;
}

// Builds into a local list and stores it at the end, so a refused writer leaves the stream's
// current one in place.
common::Status SubStream::Prepare() {
  stream::Stream& s = *Stream;
  if (s.AlwaysAvailable) {
    assert(InDesc != nullptr);
    // The lookups by index below depend on this check.
    if (auto st = MediasAreCompatible(*s.OrigDesc, *InDesc); !st) return st;
  } else {
    assert(InDesc == nullptr);
    InDesc = s.OrigDesc;
  }

  std::vector<std::unique_ptr<Media>> medias;
  for (size_t i = 0; i < InDesc->Medias.size(); ++i) {
    auto m = std::make_unique<Media>();
    m->in_media = InDesc->Medias[i];
    const StreamMedia& sm = *s.medias_[i];
    for (size_t j = 0; j < m->in_media->Formats.size(); ++j) {
      auto f = std::make_unique<Format>();
      f->in_format = m->in_media->Formats[j];
      f->stream_format = sm.Formats()[j].get();
      if (UseRTPPackets) {
        auto dec = NewRTPDecoder(*f->in_format);
        if (!dec) return common::Fail(std::move(dec.error()));
        f->rtp_decoder = std::move(*dec);
      }
      StreamFormat& sf = *f->stream_format;
      // Encoders belong to the stream's formats and outlast the writer, so an existing one is kept
      // and its numbering runs on. A writer of payloads needs one; a writer of packets gets one on
      // an always-available stream or when the format must be remuxed, and otherwise its packets
      // pass through.
      if (!sf.HasEncoder() && (!UseRTPPackets || s.AlwaysAvailable || sf.ForceRemux())) {
        if (auto st = sf.CreateEncoder(); !st) return st;
      }
      m->formats.push_back(std::move(f));
    }
    medias.push_back(std::move(m));
  }
  medias_ = std::move(medias);
  return common::Ok();
}

// The write lock is held through Initialize2, so no unit of the new writer can pass before its
// time offset is set.
void SubStream::Activate() {
  stream::Stream& s = *Stream;
  std::unique_lock lock(s.mutex_);
  s.sub_stream_ = this;
  if (!s.AlwaysAvailable) return;
  bool first_time_received = false;
  std::chrono::nanoseconds last_pts{0};
  std::chrono::system_clock::time_point last_system_time;
  {
    // Copied out and unlocked before Initialize2, which writes units: time_mutex_ is not
    // recursive, and an UpdateLastTime from there would deadlock. The copies also give all formats
    // the same starting point.
    std::lock_guard time_lock(s.time_mutex_);
    first_time_received = s.first_time_received_;
    last_pts = s.last_pts_;
    last_system_time = s.last_system_time_;
  }
  Initialize2(first_time_received, last_pts, last_system_time);
}

// Blocks when there is offline content to wait for; otherwise the plain path needs no runtime
// task.
common::Status SubStream::Initialize() {
  if (Stream->AlwaysAvailable && Stream->offline_sub_stream_ != nullptr) {
    return Blocking(*Stream->Runtime, AsyncInitialize());
  }
  if (auto st = Prepare(); !st) return st;
  Activate();
  return common::Ok();
}

common::Task<common::Status> SubStream::AsyncInitialize() {
  // The writer is checked before the offline content is stopped, so one that does not fit leaves
  // that content playing.
  if (auto st = Prepare(); !st) co_return st;
  if (Stream->AlwaysAvailable && Stream->offline_sub_stream_ != nullptr) {
    Stream->Parent->Log(logger::Level::Info, "stream is online");
    co_await Stream->StopOffline(true);
  }
  Activate();
  co_return common::Ok();
}

void SubStream::Initialize2(bool first_time_received, std::chrono::nanoseconds last_pts,
                            std::chrono::system_clock::time_point last_system_time) {
  const auto elapsed = Stream->Now() - last_system_time;
  // Its units are written where the caller may hold the stream's lock: every
  // reader they wake runs on the pool.
  common::WakeBatch wakes(common::WakeBatch::Mode::Pool);
  for (const auto& m : medias_) {
    for (const auto& f : m->formats) {
      StreamFormat& sf = *f->stream_format;
      // The new writer's time 0 falls right after the last unit written, plus
      // the real time that passed since. Rounded up: a writer that takes over
      // at once would otherwise start a tick before that unit.
      if (first_time_received) {
        // For example, 10 s written and 0.5 s passed give 10.5 s: 945000 ticks at 90 kHz, 504000
        // at 48 kHz. The outgoing format's clock is the one that counts.
        const auto offset = last_pts + std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed);
        sf.SetPTSOffset(DurationToTicksRoundedUp(offset, sf.OutFormat()->ClockRate()));
      } else {
        sf.SetPTSOffset(0);
      }
      // The outgoing parameter sets become the new writer's at once.
      unit::Unit u;
      if (const auto* h264 = fmt::As<fmt::H264>(*f->in_format)) {
        auto [sps, pps] = h264->SafeParams();
        // An incomplete set is not sent; the payload then stays nil and no unit is written for the
        // format.
        if (sps && pps) u.Payload = unit::PayloadH264({*sps, *pps});
      } else if (const auto* h265 = fmt::As<fmt::H265>(*f->in_format)) {
        auto [vps, sps, pps] = h265->SafeParams();
        if (vps && sps && pps) u.Payload = unit::PayloadH265({*vps, *sps, *pps});
      }
      if (!u.NilPayload()) WriteUnitLocked(*f, std::move(u));
    }
  }
}

void SubStream::WriteUnit(const rivelka::description::Media& media, const rivelka::format::Format& format,
                          unit::Unit u) {
  // Declared first, so that it ends after the lock: the readers it runs on
  // this thread may then use the stream.
  common::WakeBatch wakes(common::WakeBatch::Mode::Here);
  // Shared, so tasks writing different formats run side by side, while a change of writer, readers
  // or consumers waits for them.
  std::shared_lock lock(Stream->mutex_);
  if (Stream->sub_stream_ != this) return;
  for (const auto& m : medias_) {
    // Compares addresses: the caller must pass the objects of InDesc itself, since an equal copy
    // matches nothing and its unit is dropped.
    if (m->in_media.get() != &media) continue;
    for (const auto& f : m->formats) {
      if (f->in_format.get() == &format) {
        WriteUnitLocked(*f, std::move(u));
        return;
      }
    }
  }
}

// The caller holds the stream's mutex_: shared from WriteUnit, exclusive from Initialize2.
void SubStream::WriteUnitLocked(Format& f, unit::Unit u) {
  // Units of tracks without decoder keep their packets and no payload.
  f.stream_format->WriteUnit(UseRTPPackets ? f.rtp_decoder.get() : nullptr, std::move(u));
}

}  // namespace velm::stream
