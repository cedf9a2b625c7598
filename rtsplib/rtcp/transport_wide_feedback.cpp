/*
 * Converts transport-wide feedback between wire bytes and a record of raw chunks and deltas, and
 * builds such a record from arrivals. WalkChunks decodes the chunks for Statuses, Unmarshal and
 * MarshalTo, each passing its own callback. Reading and writing walk twice: the first walk
 * validates and counts, the second moves the deltas. The rule they enforce is that the chunks
 * cover exactly the status count and that each received status takes the next entry of RecvDeltas.
 */
#include "rtsplib/rtcp/transport_wide_feedback.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "rtsplib/rtcp/header.hpp"

namespace rivelka::rtcp {

namespace {

// The largest length that the 13 low bits of a run-length chunk can hold.
constexpr size_t kMaxRun = 8191;
constexpr size_t kOneBitSymbols = 14;
constexpr size_t kTwoBitSymbols = 7;

// Calls fn(status) for each of the first `limit` statuses of the chunks;
// returns false, with `error` set, on a reserved status or a run beyond the
// limit. `used` is the number of chunks read.
template <typename Fn>
bool WalkChunks(std::span<const uint16_t> chunks, size_t limit, size_t& used, std::string& error, Fn&& fn) {
  // Stays at or below `limit`, so the subtraction below cannot wrap. Callbacks made before a
  // failure are not undone, so a caller must be ready to discard what they gathered.
  size_t done = 0;
  used = 0;
  for (uint16_t c : chunks) {
    // Chunks past the limit are left unread; comparing `used` with the chunk count reveals them.
    if (done == limit) break;
    ++used;
    const size_t left = limit - done;
    if ((c & 0x8000) == 0) {
      // For example, 0x2005 has symbol 1 and run 5: five packets with small deltas.
      const auto symbol = static_cast<uint8_t>((c >> 13) & 0x03);
      const size_t run = c & 0x1FFF;
      if (symbol == 3) {
        error = "RTCP transport-wide feedback with a reserved status";
        return false;
      }
      // A run must fit what is left, unlike a vector, whose surplus symbols are ignored.
      if (run > left) {
        error = common::Sprintf("RTCP transport-wide feedback run of %d beyond the %d statuses left", run, left);
        return false;
      }
      for (size_t i = 0; i < run; ++i) fn(static_cast<PacketStatus>(symbol));
      done += run;
    } else if ((c & 0x4000) == 0) {
      const size_t n = std::min(kOneBitSymbols, left);
      // The first packet is in bit 13, the highest after the two type bits: 0xA000 marks the first
      // packet received and the other 13 not.
      for (size_t i = 0; i < n; ++i) fn(static_cast<PacketStatus>((c >> (13 - i)) & 0x01));
      done += n;
    } else {
      const size_t n = std::min(kTwoBitSymbols, left);
      for (size_t i = 0; i < n; ++i) {
        // Symbols run from bits 13-12 down to bits 1-0, so 0xE000 starts with a large delta.
        const auto symbol = static_cast<uint8_t>((c >> (12 - 2 * i)) & 0x03);
        if (symbol == 3) {
          error = "RTCP transport-wide feedback with a reserved status";
          return false;
        }
        fn(static_cast<PacketStatus>(symbol));
      }
      done += n;
    }
  }
  if (done < limit) {
    error = common::Sprintf("RTCP transport-wide feedback chunks cover %d of %d statuses", done, limit);
    return false;
  }
  return true;
}

// Deltas 0 and 255 are small; -1 and 256 are large, since a small delta is one unsigned byte on
// the wire.
PacketStatus StatusOf(const std::optional<int16_t>& a) {
  if (!a) return PacketStatus::NotReceived;
  return *a >= 0 && *a <= 255 ? PacketStatus::SmallDelta : PacketStatus::LargeDelta;
}

}  // namespace

TransportWideFeedback TransportWideFeedback::Build(uint32_t sender, uint32_t media, uint16_t base,
                                                   int32_t reference_time, uint8_t feedback_count,
                                                   std::span<const std::optional<int16_t>> arrival) {
  TransportWideFeedback fb;
  fb.SenderSSRC = sender;
  fb.MediaSSRC = media;
  fb.BaseSequenceNumber = base;
  // The count has 16 bits, so arrivals past 65535 are left out of both the deltas and the chunks.
  fb.PacketStatusCount = static_cast<uint16_t>(std::min<size_t>(arrival.size(), 0xFFFF));
  fb.ReferenceTime = reference_time;
  fb.FeedbackPacketCount = feedback_count;
  const size_t n = fb.PacketStatusCount;
  // Deltas follow packet order alone, so they can be gathered before the chunks are chosen.
  for (size_t i = 0; i < n; ++i) {
    if (arrival[i]) fb.RecvDeltas.push_back(*arrival[i]);
  }
  size_t i = 0;
  while (i < n) {
    const PacketStatus first = StatusOf(arrival[i]);
    size_t run = 1;
    while (i + run < n && run < kMaxRun && StatusOf(arrival[i + run]) == first) ++run;
    // A run-length chunk pays when it covers more than a vector would.
    const size_t vector_size = std::min(n - i, kOneBitSymbols);
    // One bit cannot express a large delta, so a single one among the next 14 statuses leaves only
    // the two-bit vector, which covers 7.
    bool one_bit = true;
    for (size_t k = 0; k < vector_size; ++k) one_bit = one_bit && StatusOf(arrival[i + k]) != PacketStatus::LargeDelta;
    const size_t covered = one_bit ? vector_size : std::min(n - i, kTwoBitSymbols);
    // A tie goes to the run: 14 small deltas become 0x200E. Alternating small and lost packets
    // give a run of 1 against 14, hence a one-bit vector. Each branch advances by at least one
    // packet, so the loop ends.
    if (run >= covered) {
      fb.Chunks.push_back(static_cast<uint16_t>((static_cast<unsigned>(first) << 13) | run));
      i += run;
    } else if (one_bit) {
      // In a final vector that is only partly filled, the unused low bits stay zero.
      uint16_t c = 0x8000;
      for (size_t k = 0; k < covered; ++k) {
        if (StatusOf(arrival[i + k]) != PacketStatus::NotReceived) c = static_cast<uint16_t>(c | (1u << (13 - k)));
      }
      fb.Chunks.push_back(c);
      i += covered;
    } else {
      uint16_t c = 0xC000;
      for (size_t k = 0; k < covered; ++k) {
        c = static_cast<uint16_t>(c | (static_cast<unsigned>(StatusOf(arrival[i + k])) << (12 - 2 * k)));
      }
      fb.Chunks.push_back(c);
      i += covered;
    }
  }
  return fb;
}

std::vector<PacketStatus> TransportWideFeedback::Statuses() const {
  std::vector<PacketStatus> out;
  out.reserve(PacketStatusCount);
  // The walk's result is dropped on purpose: a reserved status or an overlong run just ends the
  // list early.
  size_t used = 0;
  std::string error;
  (void)WalkChunks(Chunks, PacketStatusCount, used, error, [&out](PacketStatus s) { out.push_back(s); });
  return out;
}

// Works on locals and assigns the members only after the last check, so a failed read leaves the
// record as it was.
common::Status TransportWideFeedback::Unmarshal(common::ByteView raw) {
  auto f = detail::SplitFeedback(raw, PacketType::TransportSpecificFeedback, FormatTransportWideCC,
                                 "transport-wide feedback");
  if (!f) return common::Fail(f.error());
  const auto fci = f->fci;
  if (fci.size() < 8) {
    return common::Fail(common::Error(ErrPacketTooShort,
                                      common::Sprintf("RTCP transport-wide feedback too short: %d bytes", fci.size())));
  }
  const uint16_t base = detail::Get16(&fci[0]);
  const uint16_t count = detail::Get16(&fci[2]);
  if (count == 0) return common::Fail(common::Error(ErrInvalidPacket, "RTCP transport-wide feedback of no packets"));
  auto reference = static_cast<int32_t>((fci[4] << 16) | (fci[5] << 8) | fci[6]);
  // Extends the sign from 24 bits: 0xFFFFFF becomes 16777215 - 16777216 = -1.
  if (reference & 0x800000) reference -= 0x1000000;

  // The chunks: read until they cover the count, each needing 2 bytes.
  std::vector<uint16_t> chunks;
  // May pass the count when the last chunk is a vector; an overlong run also ends this loop but is
  // refused by the walk below. A run of zero adds nothing yet uses 2 bytes, so the input still
  // runs out.
  size_t covered = 0;
  size_t pos = 8;
  while (covered < count) {
    if (fci.size() - pos < 2) {
      return common::Fail(common::Error(
          ErrInvalidLength,
          common::Sprintf("RTCP transport-wide feedback chunks end after %d of %d statuses", covered, count)));
    }
    const uint16_t c = detail::Get16(&fci[pos]);
    pos += 2;
    chunks.push_back(c);
    if ((c & 0x8000) == 0) {
      covered += c & 0x1FFF;
    } else {
      covered += (c & 0x4000) == 0 ? kOneBitSymbols : kTwoBitSymbols;
    }
  }
  size_t small = 0;
  size_t large = 0;
  size_t used = 0;
  std::string error;
  // Counts the deltas by size, because their total length must be known before any is read.
  if (!WalkChunks(chunks, count, used, error, [&](PacketStatus s) {
        small += s == PacketStatus::SmallDelta;
        large += s == PacketStatus::LargeDelta;
      })) {
    return common::Fail(common::Error(ErrInvalidPacket, error));
  }
  const size_t delta_bytes = small + 2 * large;
  // This bound is what lets the second walk index `fci` without checks of its own.
  if (fci.size() - pos < delta_bytes) {
    return common::Fail(common::Error(
        ErrInvalidLength, common::Sprintf("RTCP transport-wide feedback has %d bytes for %d bytes of deltas",
                                          fci.size() - pos, delta_bytes)));
  }
  // What may follow the deltas is the zero padding to a word.
  if (fci.size() - pos - delta_bytes > 3) {
    return common::Fail(common::Error(
        ErrInvalidLength,
        common::Sprintf("RTCP transport-wide feedback has %d bytes after its deltas", fci.size() - pos - delta_bytes)));
  }
  // pos is now at the first delta, and the second walk repeats one that succeeded, so its result
  // needs no test.
  std::vector<int16_t> deltas;
  deltas.reserve(small + large);
  (void)WalkChunks(chunks, count, used, error, [&](PacketStatus s) {
    if (s == PacketStatus::SmallDelta) {
      // The byte is unsigned, so 0xFF is a delta of 255, not -1.
      deltas.push_back(fci[pos++]);
    } else if (s == PacketStatus::LargeDelta) {
      deltas.push_back(static_cast<int16_t>(detail::Get16(&fci[pos])));
      pos += 2;
    }
  });
  SenderSSRC = f->sender;
  MediaSSRC = f->media;
  BaseSequenceNumber = base;
  PacketStatusCount = count;
  ReferenceTime = reference;
  FeedbackPacketCount = fci[7];
  Chunks = std::move(chunks);
  RecvDeltas = std::move(deltas);
  return common::Ok();
}

// The range and consistency checks come before the first append, so a record they refuse adds
// nothing to `out`.
common::Status TransportWideFeedback::MarshalTo(common::Bytes& out) const {
  if (ReferenceTime < -0x800000 || ReferenceTime > 0x7FFFFF) {
    return common::Fail(common::Error(
        ErrFieldOutOfRange,
        common::Sprintf("RTCP transport-wide feedback reference time %d exceeds 24 bits", ReferenceTime)));
  }
  if (PacketStatusCount == 0) {
    return common::Fail(common::Error(ErrFieldOutOfRange, "RTCP transport-wide feedback of no packets"));
  }
  size_t used = 0;
  size_t received = 0;
  size_t delta_bytes = 0;
  bool deltas_fit = true;
  std::string error;
  if (!WalkChunks(Chunks, PacketStatusCount, used, error, [&](PacketStatus s) {
        if (s == PacketStatus::NotReceived) return;
        // Guards the index only; counting goes on past the end of RecvDeltas so that the
        // comparison after the walk sees the mismatch.
        if (received < RecvDeltas.size()) {
          const int16_t d = RecvDeltas[received];
          // A large status accepts any 16-bit value, so only small ones have a range to check.
          if (s == PacketStatus::SmallDelta && (d < 0 || d > 255)) deltas_fit = false;
        }
        ++received;
        delta_bytes += s == PacketStatus::SmallDelta ? 1 : 2;
      })) {
    return common::Fail(common::Error(ErrFieldOutOfRange, error));
  }
  // The first test refuses surplus chunks, which a reader would take for delta bytes.
  if (used != Chunks.size() || received != RecvDeltas.size() || !deltas_fit) {
    return common::Fail(
        common::Error(ErrFieldOutOfRange,
                      common::Sprintf("RTCP transport-wide feedback: %d chunks and %d deltas do not match %d statuses",
                                      Chunks.size(), RecvDeltas.size(), PacketStatusCount)));
  }
  const size_t fci = 8 + Chunks.size() * 2 + delta_bytes;
  // One chunk and one small delta make 8 + 2 + 1 = 11 bytes and need 1 of padding; the outer
  // remainder turns 4 into 0 for whole words.
  const size_t padding = (4 - fci % 4) % 4;
  const size_t start = out.size();
  if (auto st = detail::AppendFeedbackHeader(out, FormatTransportWideCC, PacketType::TransportSpecificFeedback,
                                             SenderSSRC, MediaSSRC, fci + padding);
      !st) {
    return st;
  }
  // `start` finds this packet's first byte even when `out` already held others.
  if (padding != 0) out[start] |= 0x20;
  detail::Append16(out, BaseSequenceNumber);
  detail::Append16(out, PacketStatusCount);
  // The shift drops the sign extension: -1 becomes 0xFFFFFF00, leaving the low byte for the
  // feedback count.
  detail::Append32(out, (static_cast<uint32_t>(ReferenceTime) << 8) | FeedbackPacketCount);
  for (uint16_t c : Chunks) detail::Append16(out, c);
  // Index of the next delta, stepped only for received packets; the checks above proved that it
  // stays within RecvDeltas.
  size_t next = 0;
  (void)WalkChunks(Chunks, PacketStatusCount, used, error, [&](PacketStatus s) {
    if (s == PacketStatus::SmallDelta) {
      out.push_back(static_cast<uint8_t>(RecvDeltas[next++]));
    } else if (s == PacketStatus::LargeDelta) {
      detail::Append16(out, static_cast<uint16_t>(RecvDeltas[next++]));
    }
  });
  // The last padding byte holds the padding length, itself included: three bytes are written as 00
  // 00 03.
  if (padding != 0) {
    out.insert(out.end(), padding - 1, 0);
    out.push_back(static_cast<uint8_t>(padding));
  }
  return common::Ok();
}

common::Result<common::Bytes> TransportWideFeedback::Marshal() const {
  common::Bytes out;
  if (auto st = MarshalTo(out); !st) return common::Fail(st.error());
  return out;
}

}  // namespace rivelka::rtcp
