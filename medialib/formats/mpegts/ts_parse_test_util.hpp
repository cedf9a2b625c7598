// Test helper: splits a transport stream written by the muxer into its PAT,
// PMT and PES in stream order, checking packet framing and continuity
// counters on the way (failures are reported through GoogleTest).
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <vector>

#include "common/bytes.hpp"
#include "medialib/formats/mpegts/muxer.hpp"
#include "medialib/formats/mpegts/packet.hpp"
#include "medialib/formats/mpegts/pes.hpp"
#include "medialib/formats/mpegts/psi.hpp"

namespace pelkora::mpegts::testing {

// Copying a PAT or PMT item leaves the copy's Section data pointing into the SectionBytes of the
// original, so the original has to outlive any use of it.
struct Item {
  uint16_t PID = 0;
  std::optional<PSISection> Section;  // for PAT and PMT; Data points into SectionBytes
  common::Bytes SectionBytes;
  std::optional<PATData> PAT;
  std::optional<PMTData> PMT;
  std::optional<AdaptationField> AF;  // of the first packet of a PES
  PESHeader Header;
  common::Bytes Payload;
  int Packets = 0;
};

// Items are listed in the order of their first packets. While a unit is open its raw bytes pile up
// in SectionBytes or Payload; finish then parses them in place.
inline std::vector<Item> Parse(common::ByteView ts) {
  std::vector<Item> items;
  EXPECT_EQ(ts.size() % PacketSize, 0u);
  std::map<uint16_t, int> next_cc;
  // Holds indexes and not pointers, because push_back may move the items.
  std::map<uint16_t, size_t> open;  // PID -> index of the item being assembled
  // A failed ASSERT inside this lambda leaves only the lambda: the item stays half filled and
  // Parse goes on with the next packet.
  auto finish = [&](Item& item) {
    if (item.PID == PIDPAT || item.PID == PIDPMT) {
      common::ByteView b(item.SectionBytes);
      ASSERT_FALSE(b.empty());
      EXPECT_EQ(b[0], 0) << "pointer field";
      // Drops the pointer field. The trimmed bytes have to be in SectionBytes before Unmarshal
      // runs, since the parsed section keeps a view of them.
      common::Bytes section(b.begin() + 1, b.end());
      item.SectionBytes = std::move(section);
      PSISection s;
      auto n = s.Unmarshal(item.SectionBytes);
      ASSERT_TRUE(n) << n.error().Message();
      for (size_t i = *n; i < item.SectionBytes.size(); ++i) EXPECT_EQ(item.SectionBytes[i], 0xFF) << "stuffing";
      item.Section = s;
      if (item.PID == PIDPAT) {
        PATData pat;
        ASSERT_TRUE(pat.Unmarshal(s.Data));
        item.PAT = pat;
      } else {
        PMTData pmt;
        auto ok = pmt.Unmarshal(s.Data);
        ASSERT_TRUE(ok) << ok.error().Message();
        item.PMT = pmt;
      }
      return;
    }
    auto n = item.Header.Unmarshal(item.Payload);
    ASSERT_TRUE(n) << n.error().Message();
    item.Payload.erase(item.Payload.begin(), item.Payload.begin() + static_cast<ptrdiff_t>(*n));
    if (item.Header.PacketLength != 0) {
      // The length field counts what follows the first 6 bytes of the PES. A 14-byte header with
      // 100 bytes of payload gives 100 + 14 - 6 = 108. A length of 0 means unspecified and is not
      // checked.
      EXPECT_EQ(size_t{item.Header.PacketLength}, item.Payload.size() + *n - 6) << "PES packet length";
    }
  };

  for (size_t off = 0; off + PacketSize <= ts.size(); off += PacketSize) {
    Packet p;
    auto ok = p.Unmarshal(ts.subspan(off, PacketSize));
    // Returning here leaves open items unfinished, so their Payload still begins with the PES
    // header.
    if (!ok) {
      ADD_FAILURE() << ok.error().Message();
      return items;
    }
    const uint16_t pid = p.Header.PID;
    EXPECT_TRUE(p.Header.HasPayload);
    auto cc = next_cc.find(pid);
    if (cc == next_cc.end()) {
      EXPECT_EQ(p.Header.ContinuityCounter, 0) << "first packet of PID " << pid;
    } else {
      EXPECT_EQ(p.Header.ContinuityCounter, cc->second) << "PID " << pid;
    }
    // The counter has 4 bits: after 15 comes (15 + 1) & 0xF = 0.
    next_cc[pid] = (p.Header.ContinuityCounter + 1) & 0xF;

    if (p.Header.PayloadUnitStartIndicator) {
      // A new start is what ends the previous unit of the same PID, so that one is finished before
      // open points to the new item.
      if (auto it = open.find(pid); it != open.end()) finish(items[it->second]);
      Item item;
      item.PID = pid;
      item.AF = p.AdaptationField;
      items.push_back(std::move(item));
      open[pid] = items.size() - 1;
    } else {
      EXPECT_FALSE(p.AdaptationField && p.AdaptationField->MinSize() > 1 &&
                   (p.AdaptationField->PCR || p.AdaptationField->RandomAccessIndicator))
          << "adaptation field fields after the first packet";
    }
    auto it = open.find(pid);
    if (it == open.end()) {
      ADD_FAILURE() << "continuation packet without a start on PID " << pid;
      continue;
    }
    Item& item = items[it->second];
    auto& dst = (pid == PIDPAT || pid == PIDPMT) ? item.SectionBytes : item.Payload;
    dst.insert(dst.end(), p.Payload.begin(), p.Payload.end());
    ++item.Packets;
  }
  // The last unit of each PID has no later start to end it, so it is finished here.
  for (auto& [pid, index] : open) finish(items[index]);
  return items;
}

// The PES items only.
inline std::vector<Item> PES(const std::vector<Item>& items) {
  std::vector<Item> out;
  for (const auto& i : items) {
    if (i.PID != PIDPAT && i.PID != PIDPMT) out.push_back(i);
  }
  return out;
}

}  // namespace pelkora::mpegts::testing
