#include <gtest/gtest.h>

#include <numeric>

#include "common/encoding.hpp"
#include "common/format.hpp"
#include "common/test_util.hpp"
#include "rtmplib/rawmessage/reader.hpp"
#include "rtmplib/rawmessage/writer.hpp"

namespace marvoth::rawmessage {
namespace {

using common::testing::ErrorOf;
using std::chrono::milliseconds;

common::Bytes Hex(std::string_view h) { return *common::HexDecode(h); }

common::Bytes Pattern(size_t n, uint8_t seed = 0) {
  common::Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

Message Msg(uint8_t cs, int64_t ms, uint8_t type, uint32_t msid, common::Bytes body) {
  return Message{cs, milliseconds(ms), type, msid, common::SharedBytes(std::move(body)), {}};
}

struct ReadResult {
  std::vector<Message> messages;
  std::vector<uint32_t> acks;
  std::string err;
};

// Feeds `in` to a fresh reader in pieces of `piece` bytes (0: all at once),
// counting the bytes as a connection would before handing them on.
ReadResult ReadAll(common::ByteView in, size_t piece = 0, uint32_t chunkSize = 128, uint32_t window = 0) {
  bytecounter::Reader counter;
  Reader r;
  r.BCR = &counter;
  r.Initialize();
  EXPECT_TRUE(r.SetChunkSize(chunkSize));
  r.SetWindowAckSize(window);
  ReadResult res;
  size_t pos = 0;
  while (pos < in.size()) {
    const size_t n = piece == 0 ? in.size() - pos : std::min(piece, in.size() - pos);
    counter.Add(n);
    common::ByteView part = in.subspan(pos, n);
    pos += n;
    while (!part.empty()) {
      auto st = r.Read(part);
      if (!st) {
        res.err = st.error().String();
        return res;
      }
      part = part.subspan(st->Consumed);
      if (st->AckNeeded) res.acks.push_back(*st->AckNeeded);
      if (st->Msg) res.messages.push_back(std::move(*st->Msg));
      if (!st->Msg && !st->AckNeeded) {
        EXPECT_TRUE(part.empty());
      }
    }
  }
  return res;
}

common::Bytes WriteAll(const std::vector<Message>& msgs, uint32_t chunkSize = 128) {
  Writer w;
  w.Initialize();
  w.SetChunkSize(chunkSize);
  for (const auto& m : msgs) EXPECT_TRUE(w.Write(m));
  return w.TakeOutput().Join();
}

// A 300-byte message on chunk stream 4 arrives as 128 + 128 + 44 bytes, with
// a message of chunk stream 6 between its chunks.
TEST(RawMessage, InterleavedChunks) {
  const common::Bytes body = Pattern(300);
  common::Bytes in;
  const auto add = [&](std::string_view hex) {
    const auto b = Hex(hex);
    in.insert(in.end(), b.begin(), b.end());
  };
  add("04"            // type 0, chunk stream 4
      "000064"        // timestamp 100
      "00012c"        // length 300
      "08"            // audio
      "01000000");    // message stream 1
  in.insert(in.end(), body.begin(), body.begin() + 128);
  add("06"            // type 0, chunk stream 6
      "000000"        // timestamp 0
      "000003"        // length 3
      "12"            // data
      "00000000"      // message stream 0
      "aabbcc");
  add("c4");          // type 3, chunk stream 4
  in.insert(in.end(), body.begin() + 128, body.begin() + 256);
  add("c4");
  in.insert(in.end(), body.begin() + 256, body.end());

  const std::vector<Message> want{
      Msg(6, 0, 0x12, 0, Hex("aabbcc")),
      Msg(4, 100, 8, 0x01000000, body),
  };
  for (size_t piece = 0; piece <= in.size(); ++piece) {
    const auto got = ReadAll(in, piece);
    ASSERT_EQ(got.err, "") << piece;
    EXPECT_EQ(got.messages, want) << piece;
  }
  // Our writer produces the same bytes for the same messages (chunk stream
  // 6's message written between the chunks is not possible: a message is
  // written whole, so only the two-message split is compared).
  EXPECT_EQ(WriteAll({Msg(4, 100, 8, 0x01000000, body)}).size(), 12 + 300 + 2);
}

TEST(RawMessage, HeaderTypes) {
  // Same type and length at 0, 40, 80, 120 ms: types 0, 2, 3, 3.
  std::vector<Message> msgs;
  for (int i = 0; i < 4; ++i) msgs.push_back(Msg(6, i * 40, 9, 0x01000000, Pattern(10, uint8_t(i))));
  const auto out = WriteAll(msgs);
  ASSERT_EQ(out.size(), 12 + 10 + 4 + 10 + 1 + 10 + 1 + 10);
  EXPECT_EQ(out[0], 0x06);
  EXPECT_EQ(out[22], 0x86);
  EXPECT_EQ(common::HexEncode({&out[23], 3}), "000028");  // delta 40
  EXPECT_EQ(out[36], 0xC6);
  EXPECT_EQ(out[47], 0xC6);
  EXPECT_EQ(ReadAll(out).messages, msgs);

  // Another length: type 1; another message stream, or a timestamp that
  // goes back: type 0.
  const std::vector<Message> more{
      Msg(6, 0, 9, 1, Pattern(10)), Msg(6, 10, 9, 1, Pattern(11)), Msg(6, 20, 9, 2, Pattern(11)),
      Msg(6, 5, 9, 2, Pattern(11)), Msg(6, 5, 8, 2, Pattern(0)),
  };
  const auto out2 = WriteAll(more);
  std::vector<uint8_t> firsts;
  for (size_t pos = 0, i = 0; i < more.size(); ++i) {
    firsts.push_back(out2[pos]);
    const size_t header = std::array<size_t, 4>{12, 8, 4, 1}[out2[pos] >> 6];
    pos += header + more[i].Body.size();
  }
  EXPECT_EQ(firsts, (std::vector<uint8_t>{0x06, 0x46, 0x06, 0x06, 0x46}));
  EXPECT_EQ(ReadAll(out2).messages, more);

  // After a type-0 header forced by a new message stream, a repeated delta
  // is written in a type-2 header: a reader takes no delta from type 0.
  const std::vector<Message> restart{Msg(4, 0, 8, 1, Pattern(5)), Msg(4, 40, 8, 2, Pattern(5)),
                                     Msg(4, 80, 8, 2, Pattern(5))};
  const auto out3 = WriteAll(restart);
  EXPECT_EQ(out3[12 + 5], 0x04);
  EXPECT_EQ(out3[2 * (12 + 5)], 0x84);
  EXPECT_EQ(ReadAll(out3).messages, restart);
}

TEST(RawMessage, ExtendedTimestamps) {
  // A type-0 timestamp of 0xFFFFFF or more is followed by 4 extended bytes,
  // and so is each of its type-3 continuation chunks, carrying the same
  // value.
  const auto m = Msg(4, 0x1000000, 8, 1, Pattern(200));
  const auto out = WriteAll({m});
  EXPECT_EQ(common::HexEncode({out.data(), 16}), "04ffffff0000c808000000010" "1000000");
  EXPECT_EQ(common::HexEncode({&out[16 + 128], 5}), "c401000000");
  ASSERT_EQ(out.size(), 16 + 128 + 5 + 72);
  EXPECT_EQ(ReadAll(out).messages, std::vector<Message>{m});

  // Deltas: a type-2 delta above 24 bits, and type-3 messages repeating it.
  std::vector<Message> msgs;
  for (int64_t i = 0; i < 3; ++i) msgs.push_back(Msg(4, i * 0x2000000, 8, 1, Pattern(130)));
  const auto out2 = WriteAll(msgs);
  EXPECT_EQ(ReadAll(out2).messages, msgs);
  for (size_t piece = 1; piece < 40; ++piece) EXPECT_EQ(ReadAll(out2, piece).messages, msgs) << piece;

  // A type-3 chunk after a header without the field carries none.
  const auto out3 = WriteAll({Msg(4, 0x10, 8, 1, Pattern(130))});
  EXPECT_EQ(out3[12 + 128], 0xC4);
  EXPECT_EQ(out3.size(), 12 + 128 + 1 + 2);
}

TEST(RawMessage, TimestampWraps) {
  // A delta that carries the total past 4,294,967,295 ms wraps around.
  common::Bytes in = Hex("04ffffff00000108000000" "01" "fffffff0" "aa");
  const auto more = Hex("84" "000020" "bb");  // delta 32 ms
  in.insert(in.end(), more.begin(), more.end());
  const auto got = ReadAll(in);
  ASSERT_EQ(got.err, "");
  ASSERT_EQ(got.messages.size(), 2u);
  EXPECT_EQ(got.messages[0].Timestamp, milliseconds(0xfffffff0));
  EXPECT_EQ(got.messages[1].Timestamp, milliseconds(0x10));
}

TEST(RawMessage, EmptyMessage) {
  const auto m = Msg(3, 0, 20, 0, {});
  // The second message repeats type and length with a first delta (0):
  // type 2.
  const auto out = WriteAll({m, m});
  EXPECT_EQ(common::HexEncode(out), "030000000000001400000000" "83000000");
  EXPECT_EQ(ReadAll(out).messages, (std::vector<Message>{m, m}));
}

TEST(RawMessage, BodySizeLimit) {
  const auto header = [](uint32_t len) {
    return Hex(common::Sprintf("04000000%.6x0800000000", len));
  };
  // 10,485,760 bytes are accepted (and read, in chunks of 4 MiB)...
  auto in = header(maxBodySize);
  const uint32_t chunk = 4 * 1024 * 1024;
  for (uint32_t sent = 0; sent < maxBodySize; sent += chunk) {
    if (sent > 0) in.push_back(0xC4);
    in.resize(in.size() + std::min(chunk, maxBodySize - sent), 0x55);
  }
  const auto got = ReadAll(in, 0, chunk);
  ASSERT_EQ(got.err, "");
  ASSERT_EQ(got.messages.size(), 1u);
  EXPECT_EQ(got.messages[0].Body.size(), maxBodySize);
  // ... one more is refused.
  EXPECT_EQ(ReadAll(header(maxBodySize + 1)).err, "body size (10485761) exceeds maximum (10485760)");
  EXPECT_EQ(ReadAll(Hex("04000000000001080000000000" "44000000a0000108")).err,
            "body size (10485761) exceeds maximum (10485760)");
}

TEST(RawMessage, ChunkSize) {
  Reader r;
  r.Initialize();
  EXPECT_TRUE(r.SetChunkSize(maxBodySize));
  EXPECT_EQ(ErrorOf(r.SetChunkSize(maxBodySize + 1)), "chunk size (10485761) exceeds maximum (10485760)");
  EXPECT_EQ(r.ChunkSize(), maxBodySize);
  EXPECT_EQ(ErrorOf(r.SetChunkSize(0)), "invalid chunk size (0)");
  EXPECT_EQ(r.ChunkSize(), maxBodySize);

  // Chunk sizes 1 to 300 both ways.
  const std::vector<Message> msgs{Msg(4, 0, 8, 1, Pattern(300)), Msg(6, 0, 9, 1, Pattern(1000)),
                                  Msg(4, 33, 8, 1, Pattern(300))};
  for (uint32_t size : {1u, 2u, 127u, 128u, 299u, 300u, 65536u}) {
    const auto out = WriteAll(msgs, size);
    EXPECT_EQ(ReadAll(out, 0, size).messages, msgs) << size;
  }
}

TEST(RawMessage, Refusals) {
  struct Case {
    const char* name;
    const char* hex;
    const char* err;
  };
  const Case cases[] = {
      {"chunk stream 0", "00", "extended chunk stream IDs are not supported (yet)"},
      {"chunk stream 1", "41", "extended chunk stream IDs are not supported (yet)"},
      {"type 1 first", "44000000000001", "received type 1 chunk without previous chunk"},
      {"type 2 first", "84000000", "received type 2 chunk without previous chunk"},
      {"type 3 first", "c4", "received type 3 chunk without previous chunk"},
      {"type 0 inside a message", "04000000000100080000000000" "04",
       "received type 0 chunk but expected type 3 chunk"},
      {"type 1 inside a message", "04000000000100080000000000" "44",
       "received type 1 chunk but expected type 3 chunk"},
      {"type 2 inside a message", "04000000000100080000000000" "84",
       "received type 2 chunk but expected type 3 chunk"},
  };
  for (const auto& c : cases) {
    common::Bytes in = Hex(c.hex);
    // A 256-byte message is needed for "inside a message": pad its first chunk.
    if (std::string_view(c.name).find("inside") != std::string_view::npos) {
      in.insert(in.begin() + 13, 127, 0xaa);
    }
    EXPECT_EQ(ReadAll(in).err, c.err) << c.name;
  }
}

TEST(RawMessage, Abort) {
  Reader r;
  r.Initialize();
  // Half of a 256-byte message on chunk stream 4.
  common::Bytes first = Hex("040000000001000800000000");
  first.resize(first.size() + 128, 1);
  auto st = r.Read(first);
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Msg);
  EXPECT_EQ(r.UnfinishedSize(), 256u);
  // Aborts of other chunk streams change nothing...
  for (uint32_t id : {0u, 1u, 5u, 64u, 1000u}) r.AbortChunkStream(id);
  EXPECT_EQ(r.UnfinishedSize(), 256u);
  // ... this one drops the message, after which a type-0 chunk is welcome.
  r.AbortChunkStream(4);
  EXPECT_EQ(r.UnfinishedSize(), 0u);
  common::Bytes next = Hex("040000000000020800000000abcd");
  st = r.Read(next);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->Msg);
  EXPECT_EQ(common::HexEncode(st->Msg->Body), "abcd");
  // An abort without a message in progress changes nothing either.
  r.AbortChunkStream(4);
  st = r.Read(Hex("c4"));  // type 3: a new message of 2 bytes, same timestamp
  ASSERT_TRUE(st);
  EXPECT_FALSE(st->Msg);
}

TEST(RawMessage, Acknowledgements) {
  // 3,000 messages of 1,000 bytes on one chunk stream: with a window of
  // 1,000,000, acknowledgements carry the count after the first chunk that
  // passes each multiple of the window.
  std::vector<Message> msgs;
  for (int i = 0; i < 3000; ++i) msgs.push_back(Msg(4, i, 8, 1, Pattern(1000, uint8_t(i))));
  const auto out = WriteAll(msgs, 65536);
  const auto got = ReadAll(out, 0, 65536, 1000000);
  ASSERT_EQ(got.err, "");
  // The whole input was counted at once: one acknowledgement per chunk
  // until the windows are caught up, each with the full count.
  EXPECT_EQ(got.acks, (std::vector<uint32_t>(out.size() / 1000000, uint32_t(out.size()))));
  // Counted as it arrives, 1,000 bytes at a time: each acknowledgement
  // right after a multiple of the window.
  const auto slow = ReadAll(out, 1000, 65536, 1000000);
  ASSERT_EQ(slow.acks.size(), out.size() / 1000000);
  for (size_t i = 0; i < slow.acks.size(); ++i) {
    EXPECT_GT(slow.acks[i], (i + 1) * 1000000);
    EXPECT_LE(slow.acks[i], (i + 1) * 1000000 + 2000);
  }
  EXPECT_EQ(slow.messages, msgs);
}

// Unfinished messages are capped together; memory follows the bytes that
// arrived, not the lengths announced.
TEST(RawMessage, UnfinishedCap) {
  Reader r;
  r.Initialize();
  ASSERT_TRUE(r.SetChunkSize(65536));
  // 62 chunk streams each announce 10 MiB and send a first chunk of 64 KiB.
  for (uint8_t cs = 2; cs < 64; ++cs) {
    common::Bytes in = Hex(common::Sprintf("%.2x000000a0000008000000", cs));
    in.push_back(0);
    in.resize(in.size() + 65536, 0x11);
    auto st = r.Read(in);
    ASSERT_TRUE(st) << int(cs);
    EXPECT_EQ(st->Consumed, in.size());
  }
  EXPECT_LE(r.UnfinishedSize(), 62u * 65536);
  // Growing them past 16 MiB in total fails.
  std::string err;
  size_t sent = 62 * 65536;
  for (int round = 0; round < 10 && err.empty(); ++round) {
    for (uint8_t cs = 2; cs < 64 && err.empty(); ++cs) {
      common::Bytes more{static_cast<uint8_t>(0xC0 | cs)};
      more.resize(1 + 65536, 0x22);
      auto st = r.Read(more);
      if (!st) {
        err = st.error().String();
      } else {
        sent += 65536;
        EXPECT_LE(r.UnfinishedSize(), 2 * sent);
      }
    }
  }
  EXPECT_EQ(err, "unfinished messages hold more than 16777216 bytes");
  EXPECT_LE(sent, maxUnfinishedSize);
}

// Messages written by the writer read back the same, whatever the split of
// the bytes.
TEST(RawMessage, RoundTripSplitAtEveryByte) {
  std::vector<Message> msgs{
      Msg(2, 0, 1, 0, Hex("00001000")),
      Msg(3, 0, 20, 0, Pattern(150, 1)),
      Msg(6, 0, 9, 0x01000000, Pattern(40, 2)),
      Msg(4, 0, 8, 0x01000000, Pattern(7, 3)),
      Msg(6, 40, 9, 0x01000000, Pattern(300, 4)),
      Msg(4, 23, 8, 0x01000000, Pattern(7, 5)),
      Msg(4, 46, 8, 0x01000000, Pattern(7, 6)),
      Msg(4, 69, 8, 0x01000000, Pattern(7, 7)),
      Msg(6, 0x1000010, 9, 0x01000000, Pattern(200, 8)),
      Msg(6, 0x1000010 + 40, 9, 0x01000000, Pattern(200, 9)),
      Msg(3, 0, 20, 0, {}),
  };
  const auto out = WriteAll(msgs);
  for (size_t piece = 1; piece <= out.size(); ++piece) {
    const auto got = ReadAll(out, piece);
    ASSERT_EQ(got.err, "") << piece;
    ASSERT_EQ(got.messages, msgs) << piece;
  }
}

// Every chunk stream id at once: 62 messages whose first chunks all arrive
// before any second chunk, so that each chunk stream is first seen while the
// others hold unfinished messages; then a second round on the same streams
// (headers relative to the first round's), written by our writer.
TEST(RawMessage, AllChunkStreams) {
  common::Bytes in;
  std::vector<Message> want;
  for (uint8_t id = 2; id <= 63; ++id) {
    const auto body = Pattern(200, id);
    in.push_back(id);                                        // type 0
    const auto head = Hex(common::Sprintf("%06x0000c8%02x01000000", id * 10, 8 + id % 2));
    in.insert(in.end(), head.begin(), head.end());
    in.insert(in.end(), body.begin(), body.begin() + 128);
    want.push_back(Msg(id, id * 10, uint8_t(8 + id % 2), 0x01000000, body));
  }
  for (uint8_t id = 2; id <= 63; ++id) {
    const auto body = Pattern(200, id);
    in.push_back(static_cast<uint8_t>(0xc0 | id));            // type 3
    in.insert(in.end(), body.begin() + 128, body.end());
  }
  for (size_t piece : {size_t{0}, size_t{1}, size_t{7}, size_t{129}, size_t{1000}}) {
    const auto got = ReadAll(in, piece);
    ASSERT_EQ(got.err, "") << piece;
    EXPECT_EQ(got.messages, want) << piece;
  }

  std::vector<Message> rounds;
  for (int round = 0; round < 2; ++round) {
    for (uint8_t id = 63; id >= 2; --id) rounds.push_back(Msg(id, round * 40 + id, 9, 1, Pattern(20 + id, id)));
  }
  const auto out = WriteAll(rounds);
  for (size_t piece : {size_t{0}, size_t{1}, size_t{13}}) {
    const auto got = ReadAll(out, piece);
    ASSERT_EQ(got.err, "") << piece;
    EXPECT_EQ(got.messages, rounds) << piece;
  }
}

TEST(RawMessage, WriterSlicesBodies) {
  Writer w;
  w.Initialize();
  const auto m = Msg(6, 0, 9, 1, Pattern(300));
  ASSERT_TRUE(w.Write(m));
  const auto out = w.TakeOutput();
  ASSERT_EQ(out.Segments.size(), 6u);
  // The payload segments point into the message body itself.
  EXPECT_EQ(out.Segments[1].data(), m.Body.data());
  EXPECT_EQ(out.Segments[3].data(), m.Body.data() + 128);
  EXPECT_EQ(out.Segments[5].data(), m.Body.data() + 256);
  EXPECT_EQ(out.Size, 12u + 1 + 1 + 300);
  EXPECT_TRUE(w.TakeOutput().Empty());
}

// A message built as a head and a body goes out as one: chunks cut across
// the two.
TEST(RawMessage, HeadAndBody) {
  for (size_t head : {size_t{1}, size_t{5}, size_t{127}, size_t{128}, size_t{129}, size_t{300}}) {
    Message m = Msg(6, 40, 9, 1, Pattern(300, 3));
    m.Head = common::SharedBytes(Pattern(head, 9));
    const auto out = WriteAll({m});
    const auto got = ReadAll(out);
    ASSERT_EQ(got.messages.size(), 1u) << head;
    EXPECT_EQ(got.messages[0].Body.size(), head + 300) << head;
    EXPECT_EQ(got.messages[0], m) << head;
    EXPECT_TRUE(got.messages[0].Head.empty());
  }
}

// Messages prepared once and queued by reference on several writers read
// back as written, mixed with messages written the usual way on the same
// chunk streams (whose compact headers follow the prepared ones), at
// timestamps that need the extended field, and on a writer whose chunk size
// differs from the prepared one (written the usual way then).
TEST(RawMessage, PreparedMessages) {
  struct Case {
    const char* name;
    uint32_t prepared_size;
    uint32_t writer_size;
    int64_t base_ms;
  };
  const Case cases[] = {
      {"one chunk each", 65536, 65536, 40},
      {"several chunks each", 128, 128, 40},
      {"extended timestamps", 128, 128, 0xFFFFFF + 5},
      {"other chunk size", 128, 300, 40},
  };
  for (const auto& c : cases) {
    // Prepared (p) and usual (u) messages on the video and audio chunk
    // streams, sizes around the chunk size.
    std::vector<std::pair<bool, Message>> plan;
    int64_t t = c.base_ms;
    for (size_t i = 0; i < 12; ++i) {
      const bool prepared = i % 3 != 2;
      const size_t size = i % 4 == 0 ? 1000 : i % 4 == 1 ? 128 : i % 4 == 2 ? 5 : 129;
      plan.emplace_back(prepared, Msg(i % 2 == 0 ? 6 : 4, t, i % 2 == 0 ? 9 : 8, 0x01000000, Pattern(size, uint8_t(i))));
      t += i % 2 == 0 ? 33 : 0;
    }
    std::vector<std::shared_ptr<const Prepared>> shared;
    for (const auto& [prepared, m] : plan) shared.push_back(prepared ? Prepare(m, c.prepared_size) : nullptr);

    // Two writers (two players) queue the same prepared messages.
    for (int player = 0; player < 2; ++player) {
      Writer w;
      w.Initialize();
      w.SetChunkSize(c.writer_size);
      std::vector<Message> want;
      for (size_t i = 0; i < plan.size(); ++i) {
        ASSERT_TRUE(shared[i] ? w.Write(shared[i]) : w.Write(plan[i].second)) << c.name;
        want.push_back(plan[i].second);
      }
      const auto out = w.TakeOutput();
      for (size_t piece : {size_t{0}, size_t{1}, size_t{77}}) {
        const auto got = ReadAll(out.Join(), piece, c.writer_size);
        ASSERT_EQ(got.err, "") << c.name << " " << piece;
        EXPECT_EQ(got.messages, want) << c.name << " " << piece;
      }
      if (c.prepared_size == c.writer_size) {
        // The payloads of prepared messages are referenced, not copied.
        EXPECT_EQ(out.Held.size(), 8u) << c.name;
        EXPECT_EQ(out.Segments[1].data(), plan[0].second.Body.data()) << c.name;
      } else {
        EXPECT_TRUE(out.Held.empty()) << c.name;
      }
    }
  }
}

TEST(RawMessage, CheckAcknowledge) {
  bytecounter::Writer sent;
  Writer w;
  w.BCW = &sent;
  w.CheckAcknowledge = true;
  w.Initialize();
  w.SetWindowAckSize(900);
  ASSERT_TRUE(w.Write(Msg(4, 0, 8, 1, Pattern(1400))));
  sent.Add(w.TakeOutput().Size);
  EXPECT_EQ(ErrorOf(w.Write(Msg(4, 0, 8, 1, Pattern(10)))), "no acknowledge received within window");
  w.SetAcknowledgeValue(1000);
  EXPECT_TRUE(w.Write(Msg(4, 0, 8, 1, Pattern(10))));
}

}  // namespace
}  // namespace marvoth::rawmessage
