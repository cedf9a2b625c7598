// The SRT layer against other SRT programs (srt-live-transmit).
//
//   srt_peer listen PORT recv OUTFILE [PASSPHRASE]
//   srt_peer listen PORT send INFILE [PASSPHRASE]
//     Listens on 127.0.0.1:PORT; prints "ready", then one JSON line per
//     connection request ({"event":"request","streamid":...,"remoteAddr":...};
//     the hook sets PASSPHRASE on every request when given) and
//     {"event":"accepted",...} once one is accepted. "recv" writes what
//     arrives to OUTFILE (flushed after every packet); "send" writes INFILE
//     in packets of 1316 bytes, 1 ms apart. Both then read until the peer
//     closes and print {"event":"done","bytes":N,"stats":{the 53 fields}}.
//
//   srt_peer dial URL INFILE
//     Dials the srt:// URL, writes INFILE as above, waits until everything
//     was acknowledged, prints {"event":"done","stats":{...}}, and reads on
//     until the peer closes: closing at once would drop what the peer
//     acknowledged but has not delivered yet (it holds packets for its
//     latency).
//
// Statistics are read after every packet received: once the peer has
// closed, libsrt has none left to give.
//
// A failure prints {"error": "<message>"} and exits with 0, so that tests
// can check the message.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/format.hpp"
#include "internal/protocols/srt/srt.hpp"

namespace e2e_tools::srt_peer {

namespace {

namespace srt = velm::protocols::srt;
using namespace std::chrono_literals;

[[noreturn]] void Die(const std::string& msg) {
  std::fprintf(stderr, "srt_peer: %s\n", msg.c_str());
  std::exit(1);
}

void Print(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

int Failed(const common::Error& err) {
  Print(common::Sprintf("{\"error\":%q}", err.Message()));
  return 0;
}

std::string StatsJSON(const srt::Statistics& s) {
  std::string out = "{";
  srt::VisitFields(s, [&](std::string_view key, auto value) {
    if (out.size() > 1) out += ",";
    out += common::Sprintf("%q:%v", key, value);
  });
  return out + "}";
}

std::vector<uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) Die("cannot read " + path);
  return {std::istreambuf_iterator<char>(f), {}};
}

// Writes in packets of 1316 bytes, paced as a live source would be.
common::Status SendPaced(srt::Conn& c, const std::vector<uint8_t>& data) {
  for (size_t off = 0; off < data.size(); off += 1316) {
    const size_t n = std::min<size_t>(1316, data.size() - off);
    c.SetWriteDeadline(std::chrono::steady_clock::now() + 10s);
    if (auto ok = c.Write(common::ByteView(data.data() + off, n)); !ok) return ok;
    std::this_thread::sleep_for(1ms);
  }
  for (int i = 0; i < 1000 && c.Stats().PacketsSendBuf != 0; ++i) std::this_thread::sleep_for(10ms);
  return common::Ok();
}

// Reads until the peer closes, writing to `out` when given.
common::Status ReadUntilEOF(srt::Conn& conn, std::FILE* out, size_t& total, srt::Statistics& stats) {
  std::vector<uint8_t> buf(1500);
  while (true) {
    conn.SetReadDeadline(std::chrono::steady_clock::now() + 30s);
    auto n = conn.Read(buf);
    if (!n) {
      if (n.error().Is(common::ErrEOF)) return common::Ok();
      return common::Fail(n.error());
    }
    total += *n;
    stats = conn.Stats();
    if (out != nullptr) {
      std::fwrite(buf.data(), 1, *n, out);
      std::fflush(out);
    }
  }
}

int Listen(const std::string& port, const std::string& mode, const std::string& file, const std::string& passphrase) {
  auto l = srt::Listener::Listen("127.0.0.1:" + port, {}, [&](srt::ConnRequest& req) {
    Print(common::Sprintf("{\"event\":\"request\",\"streamid\":%q,\"remoteAddr\":%q}", req.StreamID(),
                          req.RemoteAddr().String()));
    if (!passphrase.empty()) {
      if (auto ok = req.SetPassphrase(passphrase); !ok) return srt::RejectReasonPeer;
    }
    return srt::Accept;
  });
  if (!l) return Failed(l.error());
  Print("ready");
  auto c = (*l)->Accept();
  if (!c) return Failed(c.error());
  srt::Conn& conn = **c;
  Print(common::Sprintf("{\"event\":\"accepted\",\"streamid\":%q,\"remoteAddr\":%q}", conn.StreamID(),
                        conn.RemoteAddr().String()));

  std::FILE* out = nullptr;
  if (mode == "send") {
    if (auto ok = SendPaced(conn, ReadFile(file)); !ok) return Failed(ok.error());
  } else {
    out = std::fopen(file.c_str(), "wb");
    if (out == nullptr) Die("cannot write " + file);
  }
  srt::Statistics stats = conn.Stats();
  size_t total = 0;
  if (auto ok = ReadUntilEOF(conn, out, total, stats); !ok) return Failed(ok.error());
  if (out != nullptr) std::fclose(out);
  Print(common::Sprintf("{\"event\":\"done\",\"bytes\":%d,\"stats\":%s}", total, StatsJSON(stats)));
  return 0;
}

int Dial(const std::string& url, const std::string& file) {
  srt::Config config;
  auto address = config.UnmarshalURL(url);
  if (!address) return Failed(address.error());
  srt::Dialer dialer;
  auto c = dialer.Dial(*address, config);
  if (!c) return Failed(c.error());
  if (auto ok = SendPaced(**c, ReadFile(file)); !ok) return Failed(ok.error());
  Print(common::Sprintf("{\"event\":\"done\",\"stats\":%s}", StatsJSON((*c)->Stats())));
  size_t total = 0;
  srt::Statistics stats;
  if (auto ok = ReadUntilEOF(**c, nullptr, total, stats); !ok) return Failed(ok.error());
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::string usage =
      "usage: srt_peer listen PORT recv|send FILE [PASSPHRASE] | dial URL INFILE";
  if (argc < 2) Die(usage);
  const std::string cmd = argv[1];
  if (cmd == "listen" && (argc == 5 || argc == 6)) return Listen(argv[2], argv[3], argv[4], argc == 6 ? argv[5] : "");
  if (cmd == "dial" && argc == 4) return Dial(argv[2], argv[3]);
  Die(usage);
}

}  // namespace e2e_tools::srt_peer
