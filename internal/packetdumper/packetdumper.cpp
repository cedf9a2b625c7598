#include "internal/packetdumper/packetdumper.hpp"

#include <openssl/ssl.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "common/clock.hpp"
#include "common/format.hpp"
#include "common/random.hpp"
#include "internal/packetdumper/frame.hpp"
#include "internal/packetdumper/pcapng.hpp"
#include "internal/tls/conn.hpp"
#include "platform/file.hpp"

namespace velm::packetdumper {

namespace asio = netconn::asio;
using netconn::error_code;

namespace {

constexpr size_t kQueueSize = 64;
constexpr uint16_t kWindow = 14600;
constexpr uint16_t kHandshakeWindow = 65535;

int64_t UnixNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(common::SystemClock().WallNow().time_since_epoch())
      .count();
}

Address FromEndpoint(const std::optional<netconn::Endpoint>& e) {
  if (!e) return Address{};
  const auto ip = e->address();
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    return Address::From(common::ByteView(b.data(), b.size()), e->port());
  }
  const auto b = ip.to_v6().to_bytes();
  return Address::From(common::ByteView(b.data(), b.size()), e->port());
}

Address FromUDP(const asio::ip::udp::endpoint& e) {
  return FromEndpoint(netconn::Endpoint(e.address(), e.port()));
}

enum Kind { kRead, kWrite, kOpen, kSecret, kHold, kRelease, kDatagram };

struct Entry {
  int64_t ns = 0;
  Kind kind = kRead;
  common::Bytes data;
  Address src, dst;  // datagrams
};

}  // namespace

// One capture file and its writer thread.
class Capture {
 public:
  // `server_side`, `local` and `remote` describe a TCP connection.
  static common::Result<std::shared_ptr<Capture>> Open(const std::string& prefix, bool server_side = false,
                                                       Address local = {}, Address remote = {}) {
    const std::string name =
        common::Sprintf("%s_%d_%s.pcapng", prefix, UnixNanos(), common::UUID::New().String());
    // The file holds TLS secrets and decrypted traffic: its owner only.
    auto file = platform::File::CreatePrivate(name);
    if (!file) return common::Fail(file.error());
    auto c = std::shared_ptr<Capture>(new Capture(std::move(*file)));
    c->server_side_ = server_side;
    c->local_ = local;
    c->remote_ = remote;
    if (auto st = c->pw_.WriteHeader(); !st) {
      c->file_.Close();
      return common::Fail(common::Sprintf("write %s: %s", name, st.error().Message()));
    }
    c->thread_ = std::thread([raw = c.get()] { raw->Run(); });
    return c;
  }

  ~Capture() {
    Stop();
    if (thread_.joinable()) thread_.join();
  }

  // Queues an entry, waiting while the queue is full. An entry that waits
  // for room when the capture stops is still written (it was read or
  // written on the connection before the stop); one that comes after the
  // stop is dropped.
  void Push(Entry e) {
    std::unique_lock lock(mu_);
    if (stopping_) return;
    if (queue_.size() >= kQueueSize) {
      ++waiting_;
      not_full_.wait(lock, [&] { return queue_.size() < kQueueSize; });
      --waiting_;
      if (stopping_) --owed_;
    }
    queue_.push_back(std::move(e));
    changed_.notify_all();
  }

  // Ends the capture: what is queued or held is written and the file
  // closed. Every call waits for that end.
  void Stop() {
    std::unique_lock lock(mu_);
    if (!stopping_) {
      stopping_ = true;
      owed_ = waiting_;  // the writer ends after their entries
    }
    changed_.notify_all();
    changed_.wait(lock, [&] { return ended_ || !thread_.joinable(); });
  }

 private:
  explicit Capture(platform::File file) : file_(std::move(file)), pw_(file_) {}

  void Run() {
    const bool server_side = server_side_;
    const Address& local = local_;
    const Address& remote = remote_;
    uint32_t next_local = server_side ? 2000 : 1000;
    uint32_t next_remote = server_side ? 1000 : 2000;
    bool holding = false;
    std::deque<Entry> held;

    auto frames = [&](const Entry& e) {
      switch (e.kind) {
        case kRead:
        case kWrite: {
          const bool in = e.kind == kRead;
          uint32_t& seq = in ? next_remote : next_local;
          const uint32_t ack = in ? next_local : next_remote;
          // One frame per read or write; a chunk larger than an IPv6 packet
          // can carry becomes several.
          for (size_t off = 0; off < e.data.size(); off += kMaxTCPPayload) {
            const auto part = common::ByteView(e.data).subspan(off, std::min(kMaxTCPPayload, e.data.size() - off));
            (void)pw_.WritePacket(e.ns, in ? TCPFrame(remote, local, seq, ack, PSH | ACK, kWindow, part)
                                           : TCPFrame(local, remote, seq, ack, PSH | ACK, kWindow, part));
            seq += static_cast<uint32_t>(part.size());
          }
          break;
        }
        case kOpen: {
          // The invented three-way handshake.
          const Address& client = server_side ? remote : local;
          const Address& server = server_side ? local : remote;
          uint32_t& client_seq = server_side ? next_remote : next_local;
          uint32_t& server_seq = server_side ? next_local : next_remote;
          (void)pw_.WritePacket(e.ns, TCPFrame(client, server, client_seq, 0, SYN, kHandshakeWindow, {}));
          ++client_seq;
          (void)pw_.WritePacket(e.ns, TCPFrame(server, client, server_seq, client_seq, SYN | ACK, kHandshakeWindow, {}));
          ++server_seq;
          (void)pw_.WritePacket(e.ns, TCPFrame(client, server, client_seq, server_seq, ACK, kHandshakeWindow, {}));
          break;
        }
        case kDatagram:
          for (size_t off = 0; off < e.data.size() || off == 0; off += kMaxUDPPayload) {
            const auto part = common::ByteView(e.data).subspan(off, std::min(kMaxUDPPayload, e.data.size() - off));
            (void)pw_.WritePacket(e.ns, UDPFrame(e.src, e.dst, part));
            if (e.data.empty()) break;
          }
          break;
        default:
          break;
      }
    };

    while (true) {
      Entry e;
      {
        std::unique_lock lock(mu_);
        changed_.wait(lock, [&] { return !queue_.empty() || (stopping_ && owed_ == 0); });
        if (queue_.empty()) break;  // stopping, and everything is written
        if (before_take_) {
          auto hook = before_take_;
          lock.unlock();
          hook();
          lock.lock();
        }
        e = std::move(queue_.front());
        queue_.pop_front();
        not_full_.notify_all();
      }
      switch (e.kind) {
        case kHold:
          holding = true;
          break;
        case kSecret:
          (void)pw_.WriteSecrets(common::AsString(e.data));
          break;
        case kRelease:
          holding = false;
          for (const auto& h : held) frames(h);
          held.clear();
          break;
        default:
          if (holding) {
            held.push_back(std::move(e));
          } else {
            frames(e);
          }
      }
    }
    // What a handshake that never completed left held is written too.
    for (const auto& h : held) frames(h);
    (void)pw_.Flush();
    file_.Close();
    std::lock_guard lock(mu_);
    ended_ = true;
    changed_.notify_all();
  }

  platform::File file_;
  bool server_side_ = false;
  Address local_, remote_;
  PcapngWriter pw_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable changed_, not_full_;
  std::deque<Entry> queue_;
  bool stopping_ = false;
  bool ended_ = false;
  size_t waiting_ = 0;  // pushes waiting for room
  size_t owed_ = 0;     // of those, the ones that waited when the stop came
  std::function<void()> before_take_;

  friend void detail::SetBeforeTake(PacketConn& pc, std::function<void()> hook);
  friend size_t detail::WaitingForRoom(const PacketConn& pc);
  friend bool detail::Stopping(const PacketConn& pc);
};

namespace detail {

void SetBeforeTake(PacketConn& pc, std::function<void()> hook) {
  std::lock_guard lock(pc.capture_->mu_);
  pc.capture_->before_take_ = std::move(hook);
}

size_t WaitingForRoom(const PacketConn& pc) {
  std::lock_guard lock(pc.capture_->mu_);
  return pc.capture_->waiting_;
}

bool Stopping(const PacketConn& pc) {
  std::lock_guard lock(pc.capture_->mu_);
  return pc.capture_->stopping_;
}

}  // namespace detail

// --- Conn ---------------------------------------------------------------

common::Result<std::unique_ptr<Conn>> Conn::Make(std::unique_ptr<netconn::Conn> inner, const std::string& prefix,
                                                 bool server_side) {
  auto capture =
      Capture::Open(prefix, server_side, FromEndpoint(inner->LocalAddr()), FromEndpoint(inner->RemoteAddr()));
  if (!capture) return common::Fail(capture.error());
  (*capture)->Push(Entry{UnixNanos(), kOpen, {}, {}, {}});
  return std::unique_ptr<Conn>(new Conn(std::move(inner), std::move(*capture)));
}

Conn::Conn(std::unique_ptr<netconn::Conn> inner, std::shared_ptr<Capture> capture)
    : Layer(std::move(inner)), capture_(std::move(capture)) {}

Conn::~Conn() { capture_->Stop(); }

void Conn::AsyncReadSome(asio::mutable_buffer buffer, netconn::IOHandler handler) {
  auto ex = asio::get_associated_executor(handler, GetExecutor());
  auto slot = asio::get_associated_cancellation_slot(handler);
  next_->AsyncReadSome(
      buffer, asio::bind_cancellation_slot(
                  slot, asio::bind_executor(ex, [cap = capture_, buffer, h = std::move(handler)](error_code ec,
                                                                                                  size_t n) mutable {
                    // Bytes that came with an error count too.
                    if (n > 0) {
                      const auto* p = static_cast<const uint8_t*>(buffer.data());
                      cap->Push(Entry{UnixNanos(), kRead, common::Bytes(p, p + n), {}, {}});
                    }
                    std::move(h)(ec, n);
                  })));
}

void Conn::AsyncWriteSome(std::vector<asio::const_buffer> buffers, netconn::IOHandler handler) {
  auto ex = asio::get_associated_executor(handler, GetExecutor());
  auto slot = asio::get_associated_cancellation_slot(handler);
  auto copy = buffers;
  next_->AsyncWriteSome(
      std::move(buffers),
      asio::bind_cancellation_slot(
          slot, asio::bind_executor(ex, [cap = capture_, bufs = std::move(copy), h = std::move(handler)](
                                            error_code ec, size_t n) mutable {
            if (n > 0) {
              common::Bytes written;
              written.reserve(n);
              for (const auto& b : bufs) {
                const size_t take = std::min(b.size(), n - written.size());
                const auto* p = static_cast<const uint8_t*>(b.data());
                written.insert(written.end(), p, p + take);
                if (written.size() == n) break;
              }
              cap->Push(Entry{UnixNanos(), kWrite, std::move(written), {}, {}});
            }
            std::move(h)(ec, n);
          })));
}

void Conn::Close() {
  capture_->Stop();
  next_->Close();
}

void Conn::HoldForSecrets() { capture_->Push(Entry{UnixNanos(), kHold, {}, {}, {}}); }

void Conn::ReleaseHeld() { capture_->Push(Entry{UnixNanos(), kRelease, {}, {}, {}}); }

void Conn::KeyLogLine(std::string_view line) {
  common::Bytes data(line.begin(), line.end());
  data.push_back('\n');
  capture_->Push(Entry{UnixNanos(), kSecret, std::move(data), {}, {}});
}

Conn* FindCapture(netconn::Conn* c) {
  while (c != nullptr) {
    if (auto* cap = dynamic_cast<Conn*>(c)) return cap;
    if (auto* tls = dynamic_cast<tls::Conn*>(c)) {
      c = &tls->Next();
    } else if (auto* layer = dynamic_cast<netconn::Layer*>(c)) {
      c = &layer->Next();
    } else {
      return nullptr;
    }
  }
  return nullptr;
}

namespace {

int KeyLogIndex() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void OnKeyLog(const SSL* ssl, const char* line) {
  if (auto* cap = static_cast<Conn*>(SSL_get_ex_data(ssl, KeyLogIndex()))) cap->KeyLogLine(line);
}

}  // namespace

void InstallKeyLog(SSL_CTX* ctx) { SSL_CTX_set_keylog_callback(ctx, &OnKeyLog); }

void AttachKeyLog(SSL* ssl, Conn* capture) {
  capture->HoldForSecrets();
  SSL_set_ex_data(ssl, KeyLogIndex(), capture);
}

// --- Listener and dialled connections -----------------------------------

common::Task<common::Result<std::unique_ptr<netconn::Conn>>> Listener::Accept() {
  auto conn = co_await next_->Accept();
  if (!conn) co_return conn;
  auto captured = Conn::Make(std::move(*conn), prefix_, true);
  if (!captured) {
    // Make leaves the connection to us only through its destruction: the
    // accepted socket is closed with it.
    co_return common::Fail(captured.error());
  }
  co_return std::unique_ptr<netconn::Conn>(std::move(*captured));
}

common::Result<std::unique_ptr<netconn::Conn>> Dialled(std::unique_ptr<netconn::Conn> conn,
                                                       const std::string& prefix) {
  auto captured = Conn::Make(std::move(conn), prefix, false);
  if (!captured) return common::Fail(captured.error());
  return std::unique_ptr<netconn::Conn>(std::move(*captured));
}

// --- PacketConn ---------------------------------------------------------

common::Result<std::unique_ptr<PacketConn>> PacketConn::Make(const std::string& prefix) {
  auto capture = Capture::Open(prefix);
  if (!capture) return common::Fail(capture.error());
  return std::unique_ptr<PacketConn>(new PacketConn(std::move(*capture)));
}

PacketConn::~PacketConn() { Close(); }

void PacketConn::Record(common::ByteView data, const asio::ip::udp::endpoint& src,
                        const asio::ip::udp::endpoint& dst) {
  capture_->Push(Entry{UnixNanos(), kDatagram, common::Bytes(data.begin(), data.end()), FromUDP(src), FromUDP(dst)});
}

void PacketConn::Close() { capture_->Stop(); }

common::Result<std::unique_ptr<StreamCapture>> StreamCapture::Make(const std::string& prefix, bool server_side,
                                                                  const std::optional<netconn::Endpoint>& local,
                                                                  const std::optional<netconn::Endpoint>& remote) {
  auto capture = Capture::Open(prefix, server_side, FromEndpoint(local), FromEndpoint(remote));
  if (!capture) return common::Fail(capture.error());
  (*capture)->Push(Entry{UnixNanos(), kOpen, {}, {}, {}});
  return std::unique_ptr<StreamCapture>(new StreamCapture(std::move(*capture)));
}

StreamCapture::~StreamCapture() { Close(); }

void StreamCapture::Received(common::ByteView data) {
  if (data.empty()) return;
  capture_->Push(Entry{UnixNanos(), kRead, common::Bytes(data.begin(), data.end()), {}, {}});
}

void StreamCapture::Sent(common::ByteView data) {
  if (data.empty()) return;
  capture_->Push(Entry{UnixNanos(), kWrite, common::Bytes(data.begin(), data.end()), {}, {}});
}

void StreamCapture::Close() { capture_->Stop(); }

common::Task<std::tuple<error_code, size_t>> ReceiveFrom(asio::ip::udp::socket& socket, asio::mutable_buffer buffer,
                                                         asio::ip::udp::endpoint& from, PacketConn* capture) {
  // A socket receives only once bound: its address is known now.
  error_code lec;
  const auto local = capture != nullptr ? socket.local_endpoint(lec) : asio::ip::udp::endpoint{};
  auto [ec, n] = co_await socket.async_receive_from(buffer, from, asio::as_tuple(asio::use_awaitable));
  if (capture != nullptr && n > 0) {
    capture->Record(common::ByteView(static_cast<const uint8_t*>(buffer.data()), n), from, local);
  }
  co_return std::tuple<error_code, size_t>{ec, n};
}

common::Task<std::tuple<error_code, size_t>> SendTo(asio::ip::udp::socket& socket, asio::const_buffer buffer,
                                                    const asio::ip::udp::endpoint& to, PacketConn* capture) {
  error_code lec;
  auto local = capture != nullptr ? socket.local_endpoint(lec) : asio::ip::udp::endpoint{};
  auto [ec, n] = co_await socket.async_send_to(buffer, to, asio::as_tuple(asio::use_awaitable));
  if (capture != nullptr && !ec) {
    // Not bound before: the send bound it to a port of the system's choice.
    if (local.port() == 0) {
      error_code bec;
      if (auto bound = socket.local_endpoint(bec); !bec) local = bound;
    }
    capture->Record(common::ByteView(static_cast<const uint8_t*>(buffer.data()), buffer.size()), local, to);
  }
  co_return std::tuple<error_code, size_t>{ec, n};
}

}  // namespace velm::packetdumper
