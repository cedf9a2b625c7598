// The RTMP wire layer (AMF0, chunk writer and reader) against independent
// readers.
//
//   rtmp_wire session PORT
//     connects to 127.0.0.1:PORT, runs the client side of a plain handshake
//     by hand (C0 and C1, then C2 echoing S1), then writes through the chunk
//     writer a set-chunk-size, a nested AMF0 "connect", and audio and video
//     messages interleaved, some with extended timestamps. Prints one JSON
//     line per message written: chunk stream, type, timestamp (ms), its
//     difference to the chunk stream's previous timestamp, length,
//     message stream id (as the wire's little-endian reading sees it), the
//     first chunk's header type, and for the command the AMF0 strings (keys
//     included) and numbers in order.
//
//   rtmp_wire metadata FILE.flv
//     decodes the body of the file's first script tag (onMetaData) with the
//     AMF0 decoder and prints its name and entries as one JSON object.
//
//   rtmp_wire records FILE.flv
//     reads every tag body of the file as a message of its type (an FLV tag
//     body is an RTMP message body) into its record, writes the record back,
//     and prints one JSON line per tag: the record's kind and fields, and
//     whether the written body equals the tag's.
//
//   rtmp_wire tags FILE.flv
//     reads every tag body of the file through the chunk layer: writes each
//     as a message with the chunk writer, reads the bytes back with the chunk
//     reader in pieces of 1,000 bytes, and prints a JSON line with the count
//     of tags and whether every message came back equal.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/asio.hpp"
#include "common/format.hpp"
#include "common/random.hpp"
#include "rtmplib/amf0/amf0.hpp"
#include "rtmplib/message/message.hpp"
#include "rtmplib/rawmessage/reader.hpp"
#include "rtmplib/rawmessage/writer.hpp"

namespace e2e_tools::rtmp_wire {

namespace {

using boost::asio::ip::tcp;
namespace asio = common::asio;
using namespace marvoth;

std::string JSONString(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      out += common::Sprintf("\\u%.4x", static_cast<int>(c));
    } else {
      out += c;
    }
  }
  return out + "\"";
}

std::string JSONNumber(double d) {
  if (std::isnan(d) || std::isinf(d)) return "null";
  return common::Sprintf("%.17g", d);
}

// Strings (object keys included) and numbers of a value in document order,
// as tshark lists them.
void Flatten(const amf0::Value& v, std::vector<std::string>& strings, std::vector<double>& numbers) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          strings.push_back(x);
        } else if constexpr (std::is_same_v<T, double>) {
          numbers.push_back(x);
        } else if constexpr (std::is_same_v<T, amf0::Object> || std::is_same_v<T, amf0::ECMAArray>) {
          for (const auto& e : x) {
            strings.push_back(e.Key);
            Flatten(e.Value, strings, numbers);
          }
        } else if constexpr (std::is_same_v<T, amf0::StrictArray>) {
          for (const auto& item : x) Flatten(item, strings, numbers);
        }
      },
      static_cast<const amf0::ValueVariant&>(v));
}

int Session(int port) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port)));

  // Plain handshake, client side.
  std::vector<uint8_t> c0c1(1 + 1536, 0);
  c0c1[0] = 3;
  common::RandomBytes({c0c1.data() + 9, 1528});
  asio::write(sock, asio::buffer(c0c1));
  std::vector<uint8_t> s0s1s2(1 + 1536 + 1536);
  asio::read(sock, asio::buffer(s0s1s2));
  std::vector<uint8_t> c2(s0s1s2.begin() + 1, s0s1s2.begin() + 1 + 1536);
  asio::write(sock, asio::buffer(c2));

  rawmessage::Writer w;
  w.Initialize();
  std::map<int, int64_t> last;  // timestamp of the last message per chunk stream
  const auto send = [&](const rawmessage::Message& m, const std::string& extra) {
    if (auto ok = w.Write(m); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().String().c_str());
      std::exit(1);
    }
    const auto out = w.TakeOutput();
    std::vector<asio::const_buffer> bufs;
    for (const auto& s : out.Segments) bufs.emplace_back(s.data(), s.size());
    asio::write(sock, bufs);
    const uint32_t msidLE = ((m.MessageStreamID & 0xFF) << 24) | ((m.MessageStreamID & 0xFF00) << 8) |
                            ((m.MessageStreamID >> 8) & 0xFF00) | (m.MessageStreamID >> 24);
    const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(m.Timestamp).count();
    const int64_t delta = last.count(m.ChunkStreamID) ? ms - last[m.ChunkStreamID] : 0;
    last[m.ChunkStreamID] = ms;
    std::printf(
        "{\"csid\":%d,\"type\":%d,\"timestamp\":%lld,\"delta\":%lld,\"length\":%zu,\"msid\":%u,"
        "\"format\":%d%s}\n",
        m.ChunkStreamID, m.Type, static_cast<long long>(ms), static_cast<long long>(delta), m.Body.size(), msidLE,
        out.Segments[0][0] >> 6, extra.c_str());
  };
  const auto msg = [](uint8_t cs, int64_t ms, uint8_t type, uint32_t msid, common::Bytes body) {
    return rawmessage::Message{cs, std::chrono::milliseconds(ms), type, msid, common::SharedBytes(std::move(body)), {}};
  };

  send(msg(2, 0, 1, 0, {0x00, 0x00, 0x10, 0x00}), "");
  w.SetChunkSize(4096);

  const amf0::Data connect{
      "connect",
      1.0,
      amf0::Object{
          {"app", "live"},
          {"flashVer", "LNX 9,0,124,2"},
          {"tcUrl", "rtmp://127.0.0.1/live"},
          {"fpad", false},
          {"capabilities", 15.0},
          {"audioCodecs", 1413.0},
          {"nested", amf0::Object{{"level", "two"},
                                  {"deeper", amf0::ECMAArray{{"count", 3.0}, {"name", "three"}}},
                                  {"list", amf0::StrictArray{"av01", 2.5, "hvc1"}}}},
          {"objectEncoding", 0.0},
      },
      amf0::Null{},
      "trailing",
  };
  std::vector<std::string> strings;
  std::vector<double> numbers;
  for (const auto& v : connect) Flatten(v, strings, numbers);
  std::string extra = ",\"strings\":[";
  for (size_t i = 0; i < strings.size(); ++i) extra += (i ? "," : "") + JSONString(strings[i]);
  extra += "],\"numbers\":[";
  for (size_t i = 0; i < numbers.size(); ++i) extra += (i ? "," : "") + JSONNumber(numbers[i]);
  extra += "]";
  send(msg(3, 0, 20, 0, *connect.Marshal()), extra);

  // Audio every 23 ms and video every 40 ms, interleaved by time; video
  // bodies above the chunk size. From 400 ms on, time jumps past 24 bits.
  const auto body = [](size_t n, uint8_t seed) {
    common::Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(seed + i);
    return b;
  };
  int64_t audio = 0;
  int64_t video = 0;
  int64_t offset = 0;
  for (int i = 0; i < 30; ++i) {
    if (i == 15) offset = 0x1000000 + 5000;
    if (audio <= video) {
      send(msg(4, audio + offset, 8, 0x01000000, body(200, uint8_t(i))), "");
      audio += 23;
    } else {
      send(msg(6, video + offset, 9, 0x01000000, body(i % 3 == 0 ? 9000 : 5000, uint8_t(i))), "");
      video += 40;
    }
  }
  // A first message of a chunk stream with an extended timestamp.
  send(msg(7, 0x2000000, 18, 0x01000000, body(5000, 7)), "");

  sock.shutdown(tcp::socket::shutdown_send);
  std::vector<uint8_t> rest(4096);
  boost::system::error_code ec;
  while (!ec) sock.read_some(asio::buffer(rest), ec);
  return 0;
}

std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

struct Tag {
  uint8_t type;
  uint32_t timestamp;
  common::ByteView body;
};

std::vector<Tag> FLVTags(const std::vector<uint8_t>& f) {
  std::vector<Tag> tags;
  if (f.size() < 13) return tags;
  size_t pos = (uint32_t{f[5]} << 24 | uint32_t{f[6]} << 16 | uint32_t{f[7]} << 8 | f[8]) + 4;
  while (pos + 11 <= f.size()) {
    const uint8_t type = f[pos] & 0x1F;
    const uint32_t size = uint32_t{f[pos + 1]} << 16 | uint32_t{f[pos + 2]} << 8 | f[pos + 3];
    const uint32_t ts = (uint32_t{f[pos + 7]} << 24) | uint32_t{f[pos + 4]} << 16 | uint32_t{f[pos + 5]} << 8 |
                        f[pos + 6];
    if (pos + 11 + size > f.size()) break;
    tags.push_back(Tag{type, ts, common::ByteView(f).subspan(pos + 11, size)});
    pos += 11 + size + 4;
  }
  return tags;
}

int Metadata(const char* path) {
  const auto f = ReadFile(path);
  for (const auto& t : FLVTags(f)) {
    if (t.type != 18) continue;
    auto d = amf0::Unmarshal(t.body);
    if (!d) {
      std::printf("{\"error\":%s}\n", JSONString(d.error().Message()).c_str());
      return 1;
    }
    std::string out = "{";
    if (!d->empty()) {
      if (const auto* name = std::get_if<std::string>(&(*d)[0])) out += "\"name\":" + JSONString(*name);
    }
    out += ",\"entries\":{";
    bool first = true;
    if (d->size() >= 2) {
      if (const auto* arr = std::get_if<amf0::ECMAArray>(&(*d)[1])) {
        for (const auto& e : *arr) {
          std::string v;
          if (const auto* n = std::get_if<double>(&e.Value)) v = JSONNumber(*n);
          else if (const auto* b = std::get_if<bool>(&e.Value)) v = *b ? "true" : "false";
          else if (const auto* s = std::get_if<std::string>(&e.Value)) v = JSONString(*s);
          else continue;
          out += (first ? "" : ",") + JSONString(e.Key) + ":" + v;
          first = false;
        }
      }
    }
    out += "}}";
    std::printf("%s\n", out.c_str());
    return 0;
  }
  std::printf("{\"error\":\"no script tag\"}\n");
  return 1;
}

int Tags(const char* path) {
  const auto f = ReadFile(path);
  std::vector<rawmessage::Message> msgs;
  for (const auto& t : FLVTags(f)) {
    const uint8_t cs = t.type == 8 ? 4 : t.type == 9 ? 6 : 5;
    msgs.push_back(rawmessage::Message{cs, std::chrono::milliseconds(t.timestamp), t.type, 0x01000000,
                                       common::SharedBytes::Copy(t.body), {}});
  }
  rawmessage::Writer w;
  w.Initialize();
  w.SetChunkSize(128);
  for (const auto& m : msgs) (void)w.Write(m);
  const auto bytes = w.TakeOutput().Join();
  rawmessage::Reader r;
  r.Initialize();
  std::vector<rawmessage::Message> back;
  common::ByteView in(bytes);
  while (!in.empty()) {
    auto part = in.subspan(0, std::min<size_t>(1000, in.size()));
    in = in.subspan(part.size());
    while (!part.empty()) {
      auto st = r.Read(part);
      if (!st) {
        std::printf("{\"error\":%s}\n", JSONString(st.error().Message()).c_str());
        return 1;
      }
      part = part.subspan(st->Consumed);
      if (st->Msg) back.push_back(std::move(*st->Msg));
    }
  }
  std::printf("{\"tags\":%zu,\"equal\":%s}\n", msgs.size(), back == msgs ? "true" : "false");
  return 0;
}

int Records(const char* path) {
  const auto f = ReadFile(path);
  for (const auto& t : FLVTags(f)) {
    const rawmessage::Message raw{6, std::chrono::milliseconds(t.timestamp), t.type, 0x01000000,
                                  common::SharedBytes::Copy(t.body), {}};
    auto m = message::Unmarshal(raw);
    if (!m) {
      std::printf("{\"type\":%d,\"error\":%s}\n", t.type, JSONString(m.error().Message()).c_str());
      continue;
    }
    auto back = message::Marshal(*m);
    const bool same = back && back->Joined() == common::Bytes(t.body.begin(), t.body.end()) && back->Type == t.type &&
                      back->Timestamp == raw.Timestamp;
    std::string fields;
    if (const auto* a = std::get_if<message::Audio>(&*m)) {
      fields = common::Sprintf(
          "\"kind\":\"audio\",\"codec\":%d,\"rate\":%d,\"depth\":%d,\"stereo\":%t,\"aacType\":%d,"
          "\"config\":%t,\"au\":%d,\"dts\":%d",
          a->Codec, a->Rate, a->Depth, a->IsStereo, a->AACType, a->AACConfig != nullptr, a->AU.size(),
          std::chrono::duration_cast<std::chrono::milliseconds>(a->DTS).count());
    } else if (const auto* v = std::get_if<message::Video>(&*m)) {
      fields = common::Sprintf(
          "\"kind\":\"video\",\"codec\":%d,\"packet\":%d,\"key\":%t,\"cts\":%d,\"config\":%t,\"au\":%d,"
          "\"dts\":%d",
          v->Codec, v->PacketType, v->IsKeyFrame, std::chrono::duration_cast<std::chrono::milliseconds>(v->PTSDelta).count(),
          v->AVCConfig != nullptr, v->AU.size(), std::chrono::duration_cast<std::chrono::milliseconds>(v->DTS).count());
    } else if (std::holds_alternative<message::DataAMF0>(*m)) {
      fields = "\"kind\":\"data\"";
    } else {
      fields = "\"kind\":\"other\"";
    }
    std::printf("{\"type\":%d,%s,\"same\":%s}\n", t.type, fields.c_str(), same ? "true" : "false");
  }
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc == 3 && std::string_view(argv[1]) == "records") return Records(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "session") return Session(std::atoi(argv[2]));
  if (argc == 3 && std::string_view(argv[1]) == "metadata") return Metadata(argv[2]);
  if (argc == 3 && std::string_view(argv[1]) == "tags") return Tags(argv[2]);
  std::fprintf(stderr, "usage: rtmp_wire session PORT | metadata FILE.flv | records FILE.flv | tags FILE.flv\n");
  return 2;
}

}  // namespace e2e_tools::rtmp_wire
