// Our DTLS endpoint against OpenSSL's own (`openssl s_server` and
// `openssl s_client`) on the loopback, in both roles: the SRTP profile
// chosen, our keys equal to the keying material openssl exports, a wrong
// fingerprint refused, a renegotiation refused; and SRTP with those keys
// through GStreamer's srtpdec and srtpenc.
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "common/encoding.hpp"
#include "common/test_util.hpp"
#include "rtsplib/srtp/context.hpp"
#include "tests/support/free_port.hpp"
#include "tests/support/temp_dir.hpp"
#include "webrtclib/dtls/engine.hpp"
#include "webrtclib/dtls/test_certificate.hpp"

// POSIX leaves this declaration to the program; posix_spawnp below passes it on so that the child
// gets this process's environment.
extern char** environ;

namespace webrtclib::dtls {
namespace {

using rivelka::srtp::Profile;
using namespace std::chrono_literals;

// A child process whose standard output and error are read through a pipe;
// its standard input stays open (openssl's tools end at its end). Killed
// when destroyed.
class Child {
 public:
  // Starts args[0], looked up in PATH, with two pipes: one collects standard output and error
  // together, the other feeds standard input.
  explicit Child(const std::vector<std::string>& args) {
    int out[2], in[2];
    EXPECT_EQ(pipe(out), 0);
    EXPECT_EQ(pipe(in), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The actions run in the child in the order they were added: the pipe ends are first copied
    // onto 0, 1 and 2, then the parent's ends are closed. A child that kept in[1] would hold its
    // own standard input open and not see its end.
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, out[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    // The pointers lead into the strings of args, which live until the constructor returns, and
    // the list must end with a null pointer.
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    EXPECT_EQ(posix_spawnp(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0) << args[0];
    posix_spawn_file_actions_destroy(&fa);
    // The child holds its own copies of these ends. If the parent kept out[1] open, read would not
    // report the end of the output when the child exits, and WaitFor would run to its limit
    // instead.
    close(out[1]);
    close(in[0]);
    out_ = out[0];
    in_ = in[1];
  }
  // Exited collects a child that has already ended. Otherwise the child is killed and the blocking
  // waitpid collects it, so no zombie stays behind; after an earlier collection that call merely
  // fails, which is ignored.
  ~Child() {
    if (!Exited()) kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    close(out_);
    close(in_);
  }

  // Reads until `pattern` matches the output; its first group, or nothing
  // when the child ends first or `limit` passes.
  std::optional<std::string> WaitFor(const std::string& pattern, std::chrono::seconds limit = 30s) {
    const std::regex re(pattern);
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      std::smatch m;
      // The search covers the whole output so far and consumes nothing, so a later call can still
      // find text that arrived during an earlier one. A pattern without a group yields the whole
      // match.
      if (std::regex_search(output_, m, re)) return m.size() > 1 ? m[1].str() : m[0].str();
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A timeout or an interrupted poll goes round again; the time left is computed afresh there
      // and ends the wait once it is used up.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = read(out_, buf, sizeof(buf));
      // Zero means that the write ends of the pipe are closed, so no more output can come.
      if (n <= 0) return std::nullopt;
      output_.append(buf, static_cast<size_t>(n));
    }
  }

  // Waits for the child's end; its exit status, or -1 past the limit.
  int Wait(std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    // Looks for the exit about once a second while the child is quiet. The pattern cannot match,
    // so WaitFor keeps reading: a child with much to say would otherwise block on a full pipe and
    // not end. What is read stays available through Output for failure messages.
    while (std::chrono::steady_clock::now() < end) {
      if (Exited()) return status_;
      WaitFor("^$-never", 1s);  // drains the output meanwhile
    }
    return -1;
  }

  // Does not block. The result is kept because waitpid hands out a child's status once; asking
  // again after that would fail and look like a child still running.
  bool Exited() {
    if (exited_) return true;
    int st = 0;
    if (waitpid(pid_, &st, WNOHANG) == pid_) {
      exited_ = true;
      // A child ended by a signal has no exit status and counts as 128, which keeps it apart from
      // a success with 0.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128;
    }
    return exited_;
  }

  const std::string& Output() const { return output_; }
  // Writes to the child's standard input.
  void Send(std::string_view text) {
    EXPECT_EQ(write(in_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1, in_ = -1;
  // Set once waitpid has collected the child; status_ has no meaning before that.
  bool exited_ = false;
  int status_ = 0;
  std::string output_;
};

// A UDP socket on the loopback.
class Socket {
 public:
  // Port 0 lets the kernel choose a free port, which Port then reads back for the peer's command
  // line.
  explicit Socket(int port = 0) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  }
  ~Socket() { close(fd_); }
  int Port() const {
    sockaddr_in a{};
    socklen_t n = sizeof(a);
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
    return ntohs(a.sin_port);
  }
  // On a UDP socket this sends nothing. It fixes the address that Send uses and makes the kernel
  // drop datagrams from other senders.
  void ConnectTo(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  }
  // Waits for a datagram and connects the socket to its sender.
  common::Bytes ReceiveFirst(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout or an error gives an empty buffer, which the callers take as "no ClientHello
    // came".
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return {};
    common::Bytes buf(65536);
    sockaddr_in from{};
    socklen_t n = sizeof(from);
    const ssize_t got = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &n);
    if (got <= 0) return {};
    // The client picks its own port, so its address is first known from this datagram. From here
    // on Send and Receive work as after ConnectTo.
    connect(fd_, reinterpret_cast<sockaddr*>(&from), n);
    buf.resize(static_cast<size_t>(got));
    return buf;
  }
  std::optional<common::Bytes> Receive(std::chrono::milliseconds limit) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0) return std::nullopt;
    // Larger than a UDP datagram can be, so nothing is cut off; the buffer is then shrunk to what
    // arrived.
    common::Bytes buf(65536);
    const ssize_t got = recv(fd_, buf.data(), buf.size(), 0);
    // An error ends up as nullopt just like a timeout. On a connected UDP socket that includes a
    // refused port, reported by an earlier send.
    if (got <= 0) return std::nullopt;
    buf.resize(static_cast<size_t>(got));
    return buf;
  }
  // The result is ignored: a datagram that could not be sent is treated like one lost on the way.
  void Send(common::ByteView d) { (void)send(fd_, d.data(), d.size(), 0); }
  // Names the destination for a single datagram, for a socket that was not connected.
  void SendTo(int port, common::ByteView d) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    (void)sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  }

 private:
  int fd_;
};

// Runs the engine on the socket until it is connected or failed; what the
// engine has to send at the end (a last flight, an alert) goes out too.
void Drive(Engine& e, Socket& s, const common::Bytes& first = {}) {
  const auto end = std::chrono::steady_clock::now() + 30s;
  // ReceiveFirst has already taken this datagram off the socket, so the loop below would not see
  // it; the engine has to get it by hand.
  if (!first.empty()) e.Receive(first, std::chrono::steady_clock::now());
  while (std::chrono::steady_clock::now() < end) {
    // Sending comes before the state check. The other way round, a handshake that has just
    // finished or failed would return with its last flight or alert still in the engine, and the
    // peer would not learn of it.
    for (const auto& d : e.TakeDatagrams()) s.Send(d);
    if (e.GetState() != State::Connecting) return;
    auto now = std::chrono::steady_clock::now();
    auto wait = 200ms;
    if (const auto deadline = e.Deadline()) {
      // A deadline 900 ms away waits 200 ms, one 50 ms away waits 50 ms. One already past would
      // give a negative number, which poll takes as "wait forever", so the lower bound is 1 ms.
      wait = std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - now), 1ms, 200ms);
    }
    if (auto d = s.Receive(wait)) e.Receive(*d, std::chrono::steady_clock::now());
    now = std::chrono::steady_clock::now();
    // The deadline is read again because the datagram just received may have moved or cleared it.
    // Whatever the timeout queues goes out at the top of the next pass.
    if (e.Deadline() && *e.Deadline() <= now) e.HandleTimeout(now);
  }
}

// The name as openssl prints it. Whatever is not GCM maps to the SHA1_80 name, so a further
// profile in the tests needs a branch here.
std::string OpenSSLName(Profile p) {
  return p == Profile::AEAD_AES_128_GCM ? "SRTP_AEAD_AES_128_GCM" : "SRTP_AES128_CM_SHA1_80";
}

class DTLSWithOpenSSL : public testsupport::InTempDir {
 protected:
  DTLSWithOpenSSL() : InTempDir("dtls-openssl") {}

  void SetUp() override {
    InTempDir::SetUp();
    const auto pem = testing::MakePEM("openssl-peer");
    // Both streams are temporaries, closed at the end of their statements, so the files are
    // complete before an openssl process opens them. Command passes the same relative names.
    std::ofstream("peer.crt") << pem.Cert;
    std::ofstream("peer.key") << pem.Key;
    // Taken from the very certificate openssl will present, so an engine given this fingerprint
    // should accept the peer.
    peer_fp_ = (*Certificate::FromPEM(pem.Cert, pem.Key))->Fingerprint();
  }

  std::unique_ptr<Engine> Ours(Role role, const Fingerprint& remote) {
    Config c;
    c.Certificate = cert_;
    c.Role = role;
    c.RemoteFingerprint = remote;
    return *Engine::New(c);
  }

  // What openssl says after its handshake: the profile and its 60 bytes of
  // keying material.
  struct Negotiated {
    std::string profile;
    common::Bytes material;
  };
  Negotiated Read(Child& peer) {
    Negotiated n;
    // The two lines may come in either order, since WaitFor searches the output from its start. A
    // line that does not come leaves its field empty, and the callers' checks of profile and size
    // then fail.
    n.material = common::testing::Hex(peer.WaitFor("Keying material: ([0-9A-F]+)").value_or(""));
    n.profile = peer.WaitFor("SRTP Extension negotiated, profile=(\\S+)").value_or("");
    return n;
  }

  // Arguments shared by both tools: DTLS 1.2, the certificate files, the SRTP profiles in order of
  // preference, and an export of keying material under the label DTLS-SRTP uses, so that it can be
  // compared with the engine's own.
  std::vector<std::string> Command(const char* tool, int port, const std::string& profiles) {
    std::vector<std::string> args = {"openssl",
                                     tool,
                                     "-dtls1_2",
                                     "-cert",
                                     "peer.crt",
                                     "-key",
                                     "peer.key",
                                     "-use_srtp",
                                     profiles,
                                     "-keymatexport",
                                     "EXTRACTOR-dtls_srtp",
                                     "-keymatexportlen",
                                     "60"};
    const std::string address = "127.0.0.1:" + std::to_string(port);
    if (std::string(tool) == "s_server") {
      // A TLS server does not ask for a client certificate by default; -verify makes s_server
      // request one, so our client's certificate takes part in the handshake.
      args.insert(args.end(), {"-accept", address, "-verify", "1"});
    } else {
      args.insert(args.end(), {"-connect", address});
    }
    return args;
  }

  // Our side's certificate, made anew for each test; peer_fp_ belongs to openssl's and is filled
  // in by SetUp.
  std::shared_ptr<const Certificate> cert_ = testing::MakeCertificate();
  Fingerprint peer_fp_;
};

// Our SRTP, made with the keys our engine exported, through GStreamer's
// srtpdec keyed with the key openssl's material gives; then srtpenc's
// output, keyed likewise, through ours.
void CheckSRTPWithGStreamer(Profile profile, const common::Bytes& our_key, const common::Bytes& peer_key,
                            const common::Bytes& gst_decrypt_key, const common::Bytes& gst_encrypt_key) {
  SCOPED_TRACE(std::string(rivelka::srtp::ProfileName(profile)));
  const bool gcm = profile == Profile::AEAD_AES_128_GCM;
  // GStreamer's names for the two profiles. "icm" is counter mode, which needs a separate HMAC;
  // GCM authenticates by itself, hence the "null" authentication.
  const std::string cipher = gcm ? "aes-128-gcm" : "aes-128-icm";
  const std::string auth = gcm ? "null" : "hmac-sha1-80";
  // These four bytes also end the RTP header written below. The two must agree, because srtpdec
  // finds the key for a stream by its SSRC.
  constexpr uint32_t ssrc = 0x2a2b2c2d;
  constexpr size_t frame = 160;
  constexpr int buffers = 40;
  auto payload = [](uint16_t seq) {
    common::Bytes p(frame);
    // Depends on both packet and position: packet 0 starts 0, 1, 2 and packet 1 starts 7, 8, 9.
    // Swapped or missing packets therefore show up in the comparison. The cast wraps values past
    // 255.
    for (size_t i = 0; i < frame; ++i) p[i] = static_cast<uint8_t>(seq * 7 + i);
    return p;
  };

  // Ours into srtpdec over UDP, once gst-launch listens (its source is
  // bound before the pipeline is set to PLAYING).
  {
    const int port = testsupport::FreePort(SOCK_DGRAM);
    const std::string caps = fmt::format(
        "application/x-srtp,media=(string)audio,clock-rate=(int)8000,encoding-name=(string)PCMU,payload=(int)0,"
        "ssrc=(uint){},srtp-key=(buffer){},srtp-cipher=(string){},srtp-auth=(string){},srtcp-cipher=(string){},"
        "srtcp-auth=(string){}",
        ssrc, common::HexEncode(gst_decrypt_key), cipher, auth, cipher, auth);
    // After num-buffers packets udpsrc ends the stream, so gst-launch finishes by itself and the
    // exit status can be checked.
    Child gst({"gst-launch-1.0", "udpsrc", "port=" + std::to_string(port), "num-buffers=" + std::to_string(buffers),
               "caps=" + caps, "!", "srtpdec", "!", "rtppcmudepay", "!", "filesink", "location=decoded.raw"});
    // UDP keeps nothing for a port that is not bound yet; packets sent before this point could
    // vanish, and the pipeline would then wait for its full count in vain.
    ASSERT_TRUE(gst.WaitFor("Setting pipeline to PLAYING")) << gst.Output();
    auto out = rivelka::srtp::Context::New(profile, our_key, {});
    ASSERT_TRUE(out);
    Socket s;
    common::Bytes want;
    for (uint16_t seq = 0; seq < buffers; ++seq) {
      // A bare 12-byte RTP header: version 2, payload type 0, the sequence number, a timestamp
      // equal to the sequence number, and the SSRC.
      common::Bytes pkt = {0x80,
                           0x00,
                           static_cast<uint8_t>(seq >> 8),
                           static_cast<uint8_t>(seq),
                           0,
                           0,
                           static_cast<uint8_t>(seq >> 8),
                           static_cast<uint8_t>(seq),
                           0x2a,
                           0x2b,
                           0x2c,
                           0x2d};
      const auto p = payload(seq);
      want.insert(want.end(), p.begin(), p.end());
      pkt.insert(pkt.end(), p.begin(), p.end());
      const size_t len = pkt.size();
      // ProtectRTP works in this buffer, so room for the longest trailer is added first, with len
      // marking where the plain packet ends. The size it returns then cuts off the unused part.
      pkt.resize(len + rivelka::srtp::MaxRTPTrailer);
      const auto n = (*out)->ProtectRTP(pkt, len);
      ASSERT_TRUE(n);
      pkt.resize(*n);
      s.SendTo(port, pkt);
    }
    // The file is read after the process has ended, when filesink has written out its data: 40
    // packets of 160 bytes, 6400 in all.
    ASSERT_EQ(gst.Wait(), 0) << gst.Output();
    std::ifstream in("decoded.raw", std::ios::binary);
    const common::Bytes decoded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(decoded.size(), want.size()) << "every packet decrypted by srtpdec";
    EXPECT_TRUE(decoded == want);
  }

  // srtpenc into ours.
  {
    // Bound before the pipeline starts, so its port can go on the command line and early packets
    // wait in the socket's buffer.
    Socket s;
    Child gst({"gst-launch-1.0",
               "-q",
               "audiotestsrc",
               "num-buffers=" + std::to_string(buffers),
               "!",
               "mulawenc",
               "!",
               "rtppcmupay",
               "ssrc=" + std::to_string(ssrc),
               "!",
               "srtpenc",
               "key=" + common::HexEncode(gst_encrypt_key),
               "rtp-cipher=" + cipher,
               "rtp-auth=" + auth,
               "rtcp-cipher=" + cipher,
               "rtcp-auth=" + auth,
               "!",
               "udpsink",
               "sync=false",
               "host=127.0.0.1",
               "port=" + std::to_string(s.Port())});
    auto in = rivelka::srtp::Context::New(profile, peer_key, {});
    ASSERT_TRUE(in);
    int ok = 0;
    // Ends after the expected count or after 30 seconds without a packet; the count is compared
    // below.
    while (ok < buffers) {
      auto d = s.Receive(30s);
      if (!d) break;
      auto n = (*in)->UnprotectRTP(*d);
      ASSERT_TRUE(n) << n.error().Message();
      // More than the fixed RTP header, so a payload came through. The test tone's samples are not
      // compared: a packet that fails authentication already stops the test above.
      EXPECT_GT(*n, 12u);
      ++ok;
    }
    EXPECT_EQ(ok, buffers);
    EXPECT_EQ(gst.Wait(), 0) << gst.Output();
  }
}

// For each profile list: a handshake as client, the same profile and keying material on both
// sides, then SRTP in both directions with the resulting keys.
TEST_F(DTLSWithOpenSSL, OurClientAgainstSServer) {
  struct Case {
    std::string profiles;  // what s_server accepts, in its order
    Profile want;
  };
  const Case cases[] = {
      {"SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80", Profile::AEAD_AES_128_GCM},
      {"SRTP_AES128_CM_SHA1_80", Profile::AES_CM_128_HMAC_SHA1_80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profiles);
    const int port = testsupport::FreePort(SOCK_DGRAM);
    Child peer(Command("s_server", port, c.profiles));
    // s_server prints this once it is ready for a client; a ClientHello sent earlier could be
    // lost.
    ASSERT_TRUE(peer.WaitFor("ACCEPT")) << peer.Output();
    Socket s;
    s.ConnectTo(port);
    auto e = Ours(Role::Client, peer_fp_);
    e->Start(std::chrono::steady_clock::now());
    Drive(*e, s);
    ASSERT_EQ(e->GetState(), State::Connected) << (e->Failure() ? e->Failure()->Message() : "") << peer.Output();
    const Negotiated n = Read(peer);
    EXPECT_EQ(n.profile, OpenSSLName(c.want));
    ASSERT_EQ(e->SRTPProfile(), c.want);
    // openssl exports 60 bytes for either profile. AES_CM uses them all, two 16-byte keys and two
    // 14-byte salts; GCM has 12-byte salts and needs 56. The DTLS 1.2 export yields the same
    // leading bytes whatever length is asked for, so the first len bytes can be compared.
    const size_t len = rivelka::srtp::ExportedMaterialLengthOf(c.want);
    ASSERT_EQ(n.material.size(), 60u) << peer.Output();
    EXPECT_EQ(common::Bytes(e->SRTPMaterial().begin(), e->SRTPMaterial().end()),
              common::Bytes(n.material.begin(), n.material.begin() + static_cast<ptrdiff_t>(len)));

    // openssl, the DTLS server, keys its side from its own material.
    const auto theirs = rivelka::srtp::KeysFromExportedMaterial(c.want, common::ByteView(n.material).first(len), false);
    const auto ours = e->SRTPKeys();
    ASSERT_TRUE(theirs && ours);
    // The pairs cross over: what we protect with our local key, srtpdec opens with openssl's
    // remote key, and what srtpenc protects with openssl's local key, we open with our remote key.
    CheckSRTPWithGStreamer(c.want, ours->Local, ours->Remote, theirs->Remote, theirs->Local);
  }
}

// The same comparison with the roles exchanged. It stops at the keying material and sends no SRTP.
TEST_F(DTLSWithOpenSSL, OurServerAgainstSClient) {
  struct Case {
    std::string profiles;  // what s_client offers, in its order
    Profile want;
  };
  const Case cases[] = {
      // A browser's order: AES_CM first; this side still picks GCM.
      {"SRTP_AES128_CM_SHA1_80:SRTP_AEAD_AES_128_GCM", Profile::AEAD_AES_128_GCM},
      {"SRTP_AES128_CM_SHA1_80", Profile::AES_CM_128_HMAC_SHA1_80},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.profiles);
    // The socket comes first here: s_client needs its port and sends the ClientHello as soon as it
    // starts.
    Socket s;
    Child peer(Command("s_client", s.Port(), c.profiles));
    const common::Bytes hello = s.ReceiveFirst(30s);
    ASSERT_FALSE(hello.empty()) << peer.Output();
    auto e = Ours(Role::Server, peer_fp_);
    e->Start(std::chrono::steady_clock::now());
    Drive(*e, s, hello);
    ASSERT_EQ(e->GetState(), State::Connected) << (e->Failure() ? e->Failure()->Message() : "") << peer.Output();
    const Negotiated n = Read(peer);
    EXPECT_EQ(n.profile, OpenSSLName(c.want));
    ASSERT_EQ(e->SRTPProfile(), c.want);
    const size_t len = rivelka::srtp::ExportedMaterialLengthOf(c.want);
    ASSERT_EQ(n.material.size(), 60u) << peer.Output();
    EXPECT_EQ(common::Bytes(e->SRTPMaterial().begin(), e->SRTPMaterial().end()),
              common::Bytes(n.material.begin(), n.material.begin() + static_cast<ptrdiff_t>(len)));
  }
}

// The engine expects the fingerprint of a certificate that openssl does not present. In both roles
// the handshake has to end in Failed with the same message.
TEST_F(DTLSWithOpenSSL, WrongFingerprintFails) {
  const Fingerprint other = testing::MakeCertificate()->Fingerprint();
  {
    const int port = testsupport::FreePort(SOCK_DGRAM);
    Child peer(Command("s_server", port, "SRTP_AES128_CM_SHA1_80"));
    ASSERT_TRUE(peer.WaitFor("ACCEPT"));
    Socket s;
    s.ConnectTo(port);
    auto e = Ours(Role::Client, other);
    e->Start(std::chrono::steady_clock::now());
    Drive(*e, s);
    ASSERT_EQ(e->GetState(), State::Failed);
    EXPECT_EQ(e->Failure()->Message(), "dtls: remote certificate does not match the fingerprint");
    // This depends on Drive sending the engine's last datagrams before it returns; without them
    // openssl would have no alert to print.
    EXPECT_TRUE(peer.WaitFor("alert bad certificate|bad certificate")) << peer.Output();
  }
  {
    Socket s;
    Child peer(Command("s_client", s.Port(), "SRTP_AES128_CM_SHA1_80"));
    const common::Bytes hello = s.ReceiveFirst(30s);
    auto e = Ours(Role::Server, other);
    e->Start(std::chrono::steady_clock::now());
    Drive(*e, s, hello);
    ASSERT_EQ(e->GetState(), State::Failed);
    EXPECT_EQ(e->Failure()->Message(), "dtls: remote certificate does not match the fingerprint");
  }
}

// A peer that asks for a renegotiation (openssl's "R" command: a
// ClientHello under the connection's keys from s_client, a HelloRequest
// from s_server) is answered with an alert, never with a handshake: its
// messages would go encrypted, which OpenSSL fragments without counting
// what the cipher adds, into records over the MTU. openssl then ends the
// connection.
TEST_F(DTLSWithOpenSSL, RenegotiationIsRefused) {
  // The role is ours; openssl takes the opposite one. Both branches leave a connected engine and a
  // peer ready for commands.
  for (const Role role : {Role::Server, Role::Client}) {
    SCOPED_TRACE(role == Role::Server ? "server" : "client");
    Socket s;
    std::unique_ptr<Child> peer;
    auto e = Ours(role, peer_fp_);
    if (role == Role::Server) {
      peer = std::make_unique<Child>(Command("s_client", s.Port(), "SRTP_AES128_CM_SHA1_80"));
      const common::Bytes hello = s.ReceiveFirst(30s);
      ASSERT_FALSE(hello.empty()) << peer->Output();
      e->Start(std::chrono::steady_clock::now());
      Drive(*e, s, hello);
    } else {
      const int port = testsupport::FreePort(SOCK_DGRAM);
      peer = std::make_unique<Child>(Command("s_server", port, "SRTP_AES128_CM_SHA1_80"));
      ASSERT_TRUE(peer->WaitFor("ACCEPT")) << peer->Output();
      s.ConnectTo(port);
      e->Start(std::chrono::steady_clock::now());
      Drive(*e, s);
    }
    ASSERT_EQ(e->GetState(), State::Connected) << peer->Output();
    // Shows that openssl too has finished its handshake and has reached its report of the session,
    // so the command that follows meets an established connection.
    ASSERT_TRUE(peer->WaitFor("Keying material")) << peer->Output();
    peer->Send("R\n");
    std::vector<uint8_t> sent;  // the content type of each datagram sent since
    const auto end = std::chrono::steady_clock::now() + 30s;
    // The engine's datagrams are taken in the same pass as the input that caused them, so the
    // alert is recorded and sent before the loop sees that the state has changed.
    while (e->GetState() == State::Connected && std::chrono::steady_clock::now() < end) {
      if (auto d = s.Receive(200ms)) e->Receive(*d, std::chrono::steady_clock::now());
      for (const auto& d : e->TakeDatagrams()) {
        // A DTLS record starts with its content type, readable even when the rest is encrypted: 21
        // is an alert, 22 a handshake message.
        sent.push_back(d[0]);
        s.Send(d);
      }
    }
    EXPECT_EQ(sent, std::vector<uint8_t>{21}) << "one alert, and no handshake record";
    EXPECT_EQ(e->GetState(), State::Failed);
    EXPECT_TRUE(peer->WaitFor("no renegotiation")) << peer->Output();
  }
}

}  // namespace
}  // namespace webrtclib::dtls
