/*
 * Reads fragmented MP4 segments: the header with its tracks, the duration, and the samples, which
 * go to a Muxer. readHead checks ftyp and moov, and scanFragments finds the fragments that lie
 * whole in the file; both the duration and the muxing walk build on these. The box helpers share
 * the file's read position, so each one either seeks first or relies on where the previous one
 * stopped. Payload reads go by offset and leave that position alone, which lets a muxer load them
 * later.
 */
#include "internal/playback/segment_fmp4.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <limits>

#include "common/format.hpp"
#include "internal/playback/muxer.hpp"
#include "medialib/formats/mp4/box_reader.hpp"
#include "medialib/formats/mp4/movie_boxes.hpp"

namespace velm::playback {

namespace mp4 = pelkora::mp4;
namespace fmp4 = pelkora::fmp4;

namespace detail {

namespace {
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kSecond = 1'000'000'000;
}  // namespace

// An addition overflows only when both operands have the same sign, so the sign of b tells which
// limit was passed.
int64_t satAdd(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? kMax : kMin;
  return r;
}

// Here overflow needs operands of opposite sign: subtracting a negative b passes the upper limit,
// a positive b the lower one.
int64_t satSub(int64_t a, int64_t b) {
  int64_t r = 0;
  if (__builtin_sub_overflow(a, b, &r)) return b < 0 ? kMax : kMin;
  return r;
}

// q × m + (r × m) / d with q = v / d and r = v mod d, saturated: the
// remainder's product fits for the 32-bit rates and timescales used here.
static int64_t scale(int64_t v, int64_t m, int64_t d) {
  // A zero or negative divisor gives 0, so callers that must tell a bad timescale from a zero time
  // check it themselves.
  if (d <= 0) return 0;
  const int64_t q = v / d;
  const int64_t r = v % d;
  int64_t hi = 0;
  if (__builtin_mul_overflow(q, m, &hi)) return q > 0 ? kMax : kMin;
  // For 100000 ticks at 90000 a second, q is 1 and r is 10000: 1000000000 + 111111111 = 1111111111
  // ns. Division truncates toward zero and r takes the sign of v, so -4500 ticks give exactly
  // -50000000 ns.
  return satAdd(hi, r * m / d);
}

int64_t ticksToNs(int64_t v, int64_t ts) { return scale(v, kSecond, ts); }

int64_t nsToTicks(int64_t ns, int64_t ts) { return scale(ns, ts, kSecond); }

}  // namespace detail

namespace {

using detail::ticksToNs;

// The non-sync bit of a sample's flags.
constexpr uint32_t sampleIsNonSync = 0x10000;

const common::ErrorKind errPartialRead{"partial read"};

// The end of a walk that has handed over everything asked for.
const common::ErrorKind errStopWalk{"terminated"};

struct BoxHeader {
  mp4::BoxType type;
  int64_t offset = 0;  // of the header
  uint64_t size = 0;   // header included
  uint32_t headerSize = 8;
};

// Reads a box header at the current position. Short reads give the
// source's end-of-file error; a size below the header's is refused (after
// the type, so that callers can name the box they expected first).
common::Result<BoxHeader> readBoxHeader(SegmentFile& f) {
  BoxHeader h;
  auto pos = f.Seek(0, mp4::SeekCurrent);
  if (!pos) return common::Fail(pos.error());
  // Taken before any byte is read, so offset plus size is the end of the box whatever the header's
  // length.
  h.offset = *pos;
  uint8_t b[8];
  if (auto st = mp4::ReadFull(f, b); !st) return common::Fail(st.error());
  h.type = mp4::BoxType((uint32_t{b[4]} << 24) | (uint32_t{b[5]} << 16) | (uint32_t{b[6]} << 8) | b[7]);
  h.size = (uint64_t{b[0]} << 24) | (uint64_t{b[1]} << 16) | (uint64_t{b[2]} << 8) | b[3];
  // A 32-bit size of 1 means that the real size follows the type as 64 bits, making the header 16
  // bytes long. The position ends up at the first payload byte in both cases.
  if (h.size == 1) {
    uint8_t l[8];
    if (auto st = mp4::ReadFull(f, l); !st) return common::Fail(st.error());
    h.size = 0;
    for (uint8_t c : l) h.size = (h.size << 8) | c;
    h.headerSize = 16;
  }
  return h;
}

// Half the signed range leaves room to add two checked sizes, or a size and a file offset, without
// overflow. A size of 0 falls below the header's and is refused too.
common::Status checkSize(const BoxHeader& h) {
  if (h.size < h.headerSize || h.size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2)) {
    return common::Fail("invalid box size");
  }
  return common::Ok();
}

common::Status seekTo(SegmentFile& f, int64_t pos) {
  auto p = f.Seek(pos, mp4::SeekStart);
  if (!p) return common::Fail(p.error());
  return common::Ok();
}

// ftyp then moov from the start; gives the two headers.
struct Head {
  BoxHeader ftyp, moov;
};

// On success the read position is just past the moov header, so callers seek to wherever they need
// to go next.
common::Result<Head> readHead(SegmentFile& f) {
  Head h;
  COMMON_RETURN_IF_ERROR(seekTo(f, 0));
  auto ftyp = readBoxHeader(f);
  if (!ftyp) return common::Fail(ftyp.error());
  if (ftyp->type != mp4::BoxType("ftyp")) return common::Fail("ftyp box not found");
  COMMON_RETURN_IF_ERROR(checkSize(*ftyp));
  // ftyp starts at 0, so its size is also the offset of the next box.
  COMMON_RETURN_IF_ERROR(seekTo(f, static_cast<int64_t>(ftyp->size)));
  auto moov = readBoxHeader(f);
  if (!moov) return common::Fail(moov.error());
  if (moov->type != mp4::BoxType("moov")) return common::Fail("moov box not found");
  COMMON_RETURN_IF_ERROR(checkSize(*moov));
  // A damaged size must not make the reader allocate what the file does not
  // hold.
  if (ftyp->size + moov->size > static_cast<uint64_t>(f.Size())) return common::Fail("box exceeds the file");
  h.ftyp = *ftyp;
  h.moov = *moov;
  return h;
}

// Reads the payload of a box whose header was just read (it must lie in
// the file, and be of a sane size) and decodes it.
common::Status readPayloadInto(SegmentFile& f, const BoxHeader& h, mp4::Box& box) {
  COMMON_RETURN_IF_ERROR(checkSize(h));
  // Must follow checkSize: a size smaller than the header would wrap here and ask for an enormous
  // buffer.
  const uint64_t n = h.size - h.headerSize;
  // Checked before the buffer is allocated, so a damaged size costs no memory.
  if (h.offset + static_cast<int64_t>(h.size) > f.Size()) return common::Fail(common::ErrUnexpectedEOF);
  if (n > mp4::MaxBoxPayloadSize) return common::Fail(mp4::ErrBoxTooBig);
  common::Bytes payload(n);
  // Leaves the position at the end of the box, where the next sibling's header begins;
  // segmentFMP4ReadDurationFromParts reads box after box this way.
  COMMON_RETURN_IF_ERROR(mp4::ReadFull(f, payload));
  auto used = box.UnmarshalPayload(payload);
  if (!used) return common::Fail(used.error());
  return common::Ok();
}

// Where the fragments that lie wholly in the file are.
struct Fragments {
  int64_t last = -1;     // offset of the last one's moof; -1: none
  int64_t end = 0;       // the end of the last one's mdat
};

// Scans moof and mdat pairs after the moov, reading headers only. The scan
// stops at the end of the file, at another box, at a moof not followed by
// an mdat, and at a fragment that runs past the end of the file (a
// recording cut short).
common::Result<Fragments> scanFragments(SegmentFile& f, const Head& h) {
  Fragments out;
  int64_t pos = static_cast<int64_t>(h.ftyp.size + h.moov.size);
  // With no whole fragment, end stays at the end of moov, and the muxing walk stops at the first
  // moof it meets.
  out.end = pos;
  while (true) {
    COMMON_RETURN_IF_ERROR(seekTo(f, pos));
    auto moof = readBoxHeader(f);
    // A header that cannot be read, as at the end of the file, ends the scan normally, while a
    // header with an invalid size fails it.
    if (!moof || moof->type != mp4::BoxType("moof")) break;
    COMMON_RETURN_IF_ERROR(checkSize(*moof));
    COMMON_RETURN_IF_ERROR(seekTo(f, pos + static_cast<int64_t>(moof->size)));
    auto mdat = readBoxHeader(f);
    if (!mdat || mdat->type != mp4::BoxType("mdat")) break;
    COMMON_RETURN_IF_ERROR(checkSize(*mdat));
    const int64_t end = mdat->offset + static_cast<int64_t>(mdat->size);
    // A fragment ending exactly at the end of the file is whole and counts.
    if (end > f.Size()) break;
    // Set once both boxes are known to fit. With moov ending at 1024, a moof of 100 bytes and an
    // mdat of 5000, last is 1024, and end and the next pos are 6124.
    out.last = pos;
    out.end = end;
    pos = end;
  }
  return out;
}

const fmp4::InitTrack* findTrack(const std::vector<fmp4::InitTrack>& tracks, uint32_t id) {
  for (const auto& t : tracks) {
    // Negative IDs are skipped, as the cast would turn them into large unsigned numbers that could
    // match by accident.
    if (t.ID >= 0 && static_cast<uint32_t>(t.ID) == id) return &t;
  }
  return nullptr;
}

// A run's sample field: the entry's own, else the defaults of the track
// fragment (files of other writers leave constant fields to tfhd).
uint32_t sampleDuration(const mp4::Trun& trun, const mp4::Tfhd& tfhd, const mp4::TrunEntry& e) {
  if ((trun.Flags & mp4::TrunSampleDurationPresent) != 0) return e.SampleDuration;
  if ((tfhd.Flags & mp4::TfhdDefaultSampleDurationPresent) != 0) return tfhd.DefaultSampleDuration;
  return 0;
}

uint32_t sampleSize(const mp4::Trun& trun, const mp4::Tfhd& tfhd, const mp4::TrunEntry& e) {
  if ((trun.Flags & mp4::TrunSampleSizePresent) != 0) return e.SampleSize;
  if ((tfhd.Flags & mp4::TfhdDefaultSampleSizePresent) != 0) return tfhd.DefaultSampleSize;
  return 0;
}

// The run's first-sample flags cover entry 0 alone and give way to per-entry flags. When no source
// has flags the result is 0, which callers read as a sync sample because the non-sync bit is
// clear.
uint32_t sampleFlags(const mp4::Trun& trun, const mp4::Tfhd& tfhd, const mp4::TrunEntry& e, size_t i) {
  if ((trun.Flags & mp4::TrunSampleFlagsPresent) != 0) return e.SampleFlags;
  if (i == 0 && (trun.Flags & mp4::TrunFirstSampleFlagsPresent) != 0) return trun.FirstSampleFlags;
  if ((tfhd.Flags & mp4::TfhdDefaultSampleFlagsPresent) != 0) return tfhd.DefaultSampleFlags;
  return 0;
}

}  // namespace

// ---- SegmentFile

common::Result<std::shared_ptr<SegmentFile>> SegmentFile::Open(const std::string& path) {
  auto file = platform::PositionedFile::OpenRead(path);
  if (!file) return common::Fail(file.error());
  std::error_code ec;
  // The size is fixed at opening. Reads that start at or beyond it return nothing, even if a
  // recording has grown since.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) {
    std::string msg = ec.message();
    // Lowers the first letter, so the system's message reads as the continuation of the text
    // before it.
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    return common::Fail(common::Sprintf("stat %s: %s", path, msg));
  }
  auto f = std::make_shared<SegmentFile>();
  f->file_ = std::move(*file);
  f->size_ = static_cast<int64_t>(size);
  return f;
}

std::shared_ptr<SegmentFile> SegmentFile::FromBytes(common::SharedBytes bytes) {
  auto f = std::make_shared<SegmentFile>();
  // The size is read before bytes is moved from in the next line.
  f->size_ = static_cast<int64_t>(bytes.size());
  f->bytes_ = std::move(bytes);
  f->in_memory_ = true;
  return f;
}

// May return fewer bytes than asked for, and 0 at or past the end; callers that need a full buffer
// loop. It does not touch pos_.
common::Result<size_t> SegmentFile::ReadAtInto(std::span<uint8_t> p, int64_t offset) {
  if (offset >= size_ || p.empty()) return size_t{0};
  if (in_memory_) {
    const size_t n = std::min<size_t>(p.size(), static_cast<size_t>(size_ - offset));
    std::memcpy(p.data(), bytes_.data() + offset, n);
    return n;
  }
  return file_.ReadAt(p, static_cast<uint64_t>(offset));
}

common::Result<size_t> SegmentFile::Read(std::span<uint8_t> p) {
  auto n = ReadAtInto(p, pos_);
  if (!n) return common::Fail(n.error());
  pos_ += static_cast<int64_t>(*n);
  return *n;
}

common::Result<int64_t> SegmentFile::Seek(int64_t offset, int whence) {
  int64_t base = 0;
  // Any other whence counts from the start of the file, as base stays 0.
  if (whence == mp4::SeekCurrent) base = pos_;
  if (whence == mp4::SeekEnd) base = size_;
  // base is never negative, so the first comparison cannot overflow, and it guards the addition in
  // the second. A position past the end is accepted; reads from there return 0 bytes.
  if (offset > std::numeric_limits<int64_t>::max() - base || base + offset < 0) {
    return common::Fail("invalid seek position");
  }
  pos_ = base + offset;
  return pos_;
}

common::Result<common::SharedBytes> SegmentFile::ReadAt(int64_t offset, uint32_t size) {
  // Compares by subtraction, since offset plus size could overflow. The whole range has to lie in
  // the file, or the read is refused before a buffer is allocated.
  if (offset < 0 || offset > size_ || size_ - offset < static_cast<int64_t>(size)) {
    return common::Fail(errPartialRead);
  }
  if (in_memory_) return bytes_.Slice(static_cast<size_t>(offset), size);
  common::Bytes buf(size);
  size_t got = 0;
  while (got < size) {
    auto n = ReadAtInto(std::span<uint8_t>(buf).subspan(got), offset + static_cast<int64_t>(got));
    if (!n) return common::Fail(n.error());
    // The file may have become shorter since it was opened; without this check the loop would
    // never end.
    if (*n == 0) return common::Fail(errPartialRead);
    got += *n;
  }
  return common::SharedBytes(std::move(buf));
}

// ---- reading

common::Result<SegmentHeader> segmentFMP4ReadHeader(SegmentFile& f) {
  recordstore::RegisterBoxes();
  auto head = readHead(f);
  if (!head) return common::Fail(head.error());

  // The movie header is the first box inside moov.
  COMMON_RETURN_IF_ERROR(seekTo(f, static_cast<int64_t>(head->ftyp.size) + head->moov.headerSize));
  auto mvhdHeader = readBoxHeader(f);
  if (!mvhdHeader) return common::Fail(mvhdHeader.error());
  // A child reaching beyond moov would be read from the fragments after it.
  if (mvhdHeader->offset + static_cast<int64_t>(mvhdHeader->size) >
      static_cast<int64_t>(head->ftyp.size + head->moov.size)) {
    return common::Fail(mp4::ErrBoxExceedsParent);
  }
  mp4::Mvhd mvhd;
  COMMON_RETURN_IF_ERROR(readPayloadInto(f, *mvhdHeader, mvhd));
  // ticksToNs would turn this into a duration of 0, which parseSegmentFile takes as a sign to read
  // the fragments instead.
  if (mvhd.Timescale == 0) return common::Fail("invalid timescale");
  if (mvhd.Duration > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return common::Fail("invalid duration");
  }

  // The init is decoded from ftyp and moov together. readHead has already checked that their sum
  // fits in the file, which bounds this buffer.
  const uint64_t n = head->ftyp.size + head->moov.size;
  common::Bytes buf(n);
  COMMON_RETURN_IF_ERROR(seekTo(f, 0));
  COMMON_RETURN_IF_ERROR(mp4::ReadFull(f, buf));
  auto init = std::make_shared<fmp4::Init>();
  mp4::BytesReader src(buf);
  COMMON_RETURN_IF_ERROR(init->Unmarshal(src));

  SegmentHeader out;
  out.init = std::move(init);
  // A duration of 90000 at timescale 1000 gives 90 s. A 0 is passed on as it is, and the caller
  // decides what it means.
  out.duration = Duration(ticksToNs(static_cast<int64_t>(mvhd.Duration), mvhd.Timescale));
  return out;
}

common::Result<Duration> segmentFMP4ReadDurationFromParts(SegmentFile& f, const fmp4::Init& init) {
  auto head = readHead(f);
  if (!head) return common::Fail(head.error());
  auto frags = scanFragments(f, *head);
  if (!frags) return common::Fail(frags.error());
  // Without a whole fragment there is no time to read, so this is an error and not a duration of
  // 0.
  if (frags->last < 0) return common::Fail("no moof boxes found");

  COMMON_RETURN_IF_ERROR(seekTo(f, frags->last + 8));
  auto mfhd = readBoxHeader(f);
  if (!mfhd) return common::Fail(mfhd.error());
  if (mfhd->type != mp4::BoxType("mfhd")) return common::Fail("mfhd box not found");
  COMMON_RETURN_IF_ERROR(checkSize(*mfhd));
  // Skips the mfhd payload, as nothing in it is needed for the duration.
  COMMON_RETURN_IF_ERROR(seekTo(f, mfhd->offset + static_cast<int64_t>(mfhd->size)));

  int64_t maxEnd = 0;
  while (true) {
    auto h = readBoxHeader(f);
    if (!h) return common::Fail(h.error());
    // The track fragments have all been read once the mdat that follows them appears. The last
    // fragment is enough, because its decode times count from the start of the track and not of
    // the fragment.
    if (h->type == mp4::BoxType("mdat")) return Duration(maxEnd);
    if (h->type != mp4::BoxType("traf")) {
      const auto t = h->type.String();
      return common::Fail(common::Sprintf("unexpected box %x", t));
    }
    COMMON_RETURN_IF_ERROR(checkSize(*h));

    // tfhd, tfdt and trun are expected in this order with nothing between them. After the trun the
    // loop expects another traf or the mdat.
    auto th = readBoxHeader(f);
    if (!th) return common::Fail(th.error());
    if (th->type != mp4::BoxType("tfhd")) return common::Fail("tfhd box not found");
    mp4::Tfhd tfhd;
    if (auto st = readPayloadInto(f, *th, tfhd); !st) return common::Fail(common::Errorf("invalid tfhd box: %w", st.error()));
    // The track supplies the timescale, without which the ticks below have no meaning in seconds.
    const fmp4::InitTrack* track = findTrack(init.Tracks, tfhd.TrackID);
    if (track == nullptr) return common::Fail(common::Sprintf("invalid track ID: %v", tfhd.TrackID));
    if (track->TimeScale == 0) return common::Fail("invalid timescale");

    auto dh = readBoxHeader(f);
    if (!dh) return common::Fail(dh.error());
    if (dh->type != mp4::BoxType("tfdt")) return common::Fail("tfdt box not found");
    mp4::Tfdt tfdt;
    if (auto st = readPayloadInto(f, *dh, tfdt); !st) return common::Fail(common::Errorf("invalid tfdt box: %w", st.error()));

    auto rh = readBoxHeader(f);
    if (!rh) return common::Fail(rh.error());
    if (rh->type != mp4::BoxType("trun")) return common::Fail("trun box not found");
    mp4::Trun trun;
    if (auto st = readPayloadInto(f, *rh, trun); !st) return common::Fail(common::Errorf("invalid trun box: %w", st.error()));

    uint64_t v = tfdt.BaseMediaDecodeTime;
    for (const auto& e : trun.Entries) {
      if (__builtin_add_overflow(v, sampleDuration(trun, tfhd, e), &v)) break;
    }
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return common::Fail("invalid trun box: time out of range");
    }
    // A base time of 180000 with three samples of 3000 ticks ends at 189000, which is 2.1 s at
    // timescale 90000. Tracks may end at different times, and the latest one counts.
    maxEnd = std::max(maxEnd, ticksToNs(static_cast<int64_t>(v), track->TimeScale));
  }
}

bool segmentFMP4TracksAreEqual(const std::vector<fmp4::InitTrack>& a, const std::vector<fmp4::InitTrack>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // Codecs are compared by kind, not by their parameters, and the tracks must come in the same
    // order.
    if (a[i].ID != b[i].ID || a[i].TimeScale != b[i].TimeScale || a[i].Codec.index() != b[i].Codec.index()) {
      return false;
    }
  }
  return true;
}

const recordstore::Rlxi* segmentFMP4Rlxi(const fmp4::Init& init) {
  for (const auto& box : init.UserData) {
    // The first match is returned. The pointer refers into init, so it is valid only as long as
    // init keeps that box.
    if (const auto* r = dynamic_cast<const recordstore::Rlxi*>(box.get())) return r;
  }
  return nullptr;
}

bool segmentFMP4CanBeConcatenated(const fmp4::Init& prevInit, std::chrono::system_clock::time_point prevEnd,
                                  const fmp4::Init& curInit, std::chrono::system_clock::time_point curStart) {
  const auto* prev = segmentFMP4Rlxi(prevInit);
  const auto* cur = segmentFMP4Rlxi(curInit);
  // When both segments carry the box, it decides alone and the clock times are ignored. A box on
  // just one side means they do not belong together.
  if (prev != nullptr && cur != nullptr) {
    return prev->StreamID == cur->StreamID && cur->SegmentNumber == prev->SegmentNumber + 1;
  }
  if (prev != nullptr || cur != nullptr) return false;
  // Both ends of the window count: after an end at 12:00:10, a start from 12:00:09 to 12:00:11
  // continues the recording.
  return segmentFMP4TracksAreEqual(prevInit.Tracks, curInit.Tracks) &&
         curStart >= prevEnd - std::chrono::seconds(1) && curStart <= prevEnd + std::chrono::seconds(1);
}

// ---- muxing

common::Result<Duration> segmentFMP4MuxParts(SegmentFile& f, Duration startOffset, Duration duration,
                                             const std::vector<fmp4::InitTrack>& tracks, Muxer& m) {
  // Only fragments that lie wholly in the file are read.
  auto head = readHead(f);
  if (!head) return common::Fail(head.error());
  auto frags = scanFragments(f, *head);
  if (!frags) return common::Fail(frags.error());
  // The scan has moved the read position, and the walk below has to begin at the first box.
  COMMON_RETURN_IF_ERROR(seekTo(f, 0));

  bool stop = false;
  int64_t moofOffset = 0;
  // These variables carry state from one box to the next: tfhd and tfdt set them and the trun
  // after them uses them, so the walk depends on that order.
  std::optional<mp4::Tfhd> tfhd;
  const fmp4::InitTrack* track = nullptr;
  int64_t start = 0, limit = 0, baseTime = 0;
  int64_t maxElapsed = 0;

  auto st = mp4::ReadBoxStructure(f, [&](mp4::ReadHandle& h) -> common::Status {
    const mp4::BoxType t = h.Type();
    if (t == mp4::BoxType("moof")) {
      // Fragments from here on are incomplete or were not reached by the scan. The error only ends
      // the walk and becomes success at the end of the function.
      if (h.Info().Offset >= frags->end) return common::Fail(errStopWalk);
      moofOffset = h.Info().Offset;
      return h.Expand();
    }
    if (t == mp4::BoxType("traf")) return h.Expand();
    if (t == mp4::BoxType("tfhd")) {
      // Replaces the previous track fragment's defaults, which must not leak into this one.
      tfhd.emplace();
      return h.ReadPayloadInto(*tfhd);
    }
    if (t == mp4::BoxType("tfdt")) {
      mp4::Tfdt tfdt;
      COMMON_RETURN_IF_ERROR(h.ReadPayloadInto(tfdt));
      const uint32_t id = tfhd ? tfhd->TrackID : 0;
      track = findTrack(tracks, id);
      if (track == nullptr) return common::Fail(common::Sprintf("invalid track ID: %v", id));
      if (track->TimeScale == 0) return common::Fail("invalid timescale");
      // Has to precede the writeSample calls of the trun that follows, since the muxer files
      // samples under its current track.
      m.setTrack(track->ID);
      const int64_t ts = track->TimeScale;
      // startOffset is where this segment's time 0 falls in the output. At timescale 90000, an
      // offset of -500 ms gives -45000, so a sample at 30000 is handed over at -15000 as pre-roll
      // and one at 90000 at 45000.
      start = detail::nsToTicks(startOffset.count(), ts);
      limit = detail::nsToTicks(duration.count(), ts);
      if (tfdt.BaseMediaDecodeTime > static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 2)) {
        return common::Fail("invalid tfdt box: time out of range");
      }
      baseTime = static_cast<int64_t>(tfdt.BaseMediaDecodeTime);
      return common::Ok();
    }
    if (t == mp4::BoxType("trun")) {
      if (track == nullptr || !tfhd) return common::Fail("tfdt box not found");
      mp4::Trun trun;
      COMMON_RETURN_IF_ERROR(h.ReadPayloadInto(trun));
      // The run's data offset is taken from the start of its moof, not from the start of the file
      // or the mdat.
      int64_t pos = moofOffset + trun.DataOffset;
      int64_t dts = detail::satAdd(start, baseTime);
      bool wrote = false;
      for (size_t i = 0; i < trun.Entries.size(); ++i) {
        const auto& e = trun.Entries[i];
        // The end is exclusive: for a range of 60 s at timescale 90000, the sample at 5400000 is
        // left out.
        if (dts >= limit) {
          // Only noted here and acted on at the mdat, so the other tracks in the same moof still
          // deliver their samples before the limit.
          stop = true;
          break;
        }
        wrote = true;
        const uint32_t size = sampleSize(trun, *tfhd, e);
        const int64_t at = pos;
        // The reader shares ownership of the file, because MuxerMP4 keeps readers until flush,
        // when the caller may have dropped its own pointer. The SegmentFile must therefore be held
        // by a shared_ptr, as Open and FromBytes provide.
        auto sf = f.shared_from_this();
        // Captures the copy in at, as pos moves on with every sample.
        PayloadReader read = [sf, at, size]() { return sf->ReadAt(at, size); };
        COMMON_RETURN_IF_ERROR(m.writeSample(dts, static_cast<int32_t>(e.SampleCompositionTimeOffset),
                                             (sampleFlags(trun, *tfhd, e, i) & sampleIsNonSync) != 0, size, read));
        // Payloads of a run lie back to back, so each size leads to the next sample's offset.
        pos += size;
        dts = detail::satAdd(dts, sampleDuration(trun, *tfhd, e));
      }
      // A run that handed nothing over leaves the last sample as it is: its
      // duration was settled at the end of its own run, and must not stretch
      // to a later segment that lies wholly past the range.
      if (wrote) m.writeFinalDTS(dts);
      // Subtracting start leaves the time within the segment, independent of startOffset. When the
      // limit cut the run short, this is the time of the first sample left out.
      maxElapsed = std::max(maxElapsed, ticksToNs(detail::satSub(dts, start), track->TimeScale));
      return common::Ok();
    }
    if (t == mp4::BoxType("mdat")) {
      if (stop) return common::Fail(errStopWalk);
      return common::Ok();
    }
    // Other boxes, moov among them, are passed over without being expanded.
    return common::Ok();
  });
  if (!st && !st.error().Is(errStopWalk)) return common::Fail(st.error());
  return Duration(maxElapsed);
}

}  // namespace velm::playback
