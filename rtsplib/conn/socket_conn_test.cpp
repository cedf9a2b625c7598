// The coroutine connection over a stream without socket: what it reads
// whatever the size of its read buffer, and how it writes.
#include "rtsplib/conn/socket_conn.hpp"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "common/sync.hpp"
#include "rtsplib/server/test_util.hpp"

namespace rivelka::conn {
namespace {

using namespace std::string_literals;

// Serves a byte string, at most `chunk` bytes a read, and records the room
// of every read and the bytes written.
class FakeNetConn final : public NetConn {
 public:
  struct Log {
    std::vector<size_t> rooms;
    std::string written;
  };

  FakeNetConn(std::string in, size_t chunk, std::shared_ptr<Log> log)
      : in_(std::move(in)), chunk_(chunk), log_(std::move(log)) {}

  common::Task<common::Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    log_->rooms.push_back(buf.size());
    if (pos_ == in_.size()) co_return common::Fail(common::ErrEOF);
    const size_t n = std::min({buf.size(), chunk_, in_.size() - pos_});
    std::copy_n(in_.data() + pos_, n, buf.data());
    pos_ += n;
    co_return n;
  }
  common::Task<common::Status> Write(std::span<const common::ByteView> bufs) override {
    for (const auto& b : bufs) log_->written += common::AsString(b);
    co_return common::Ok();
  }
  // Takes at most `take_now` bytes at once (none by default).
  size_t TryWrite(std::span<const common::ByteView> bufs) override {
    size_t n = 0;
    for (const auto& b : bufs) {
      const size_t k = std::min(b.size(), take_now - n);
      log_->written += common::AsString(b.first(k));
      n += k;
      if (n == take_now) break;
    }
    return n;
  }
  void Close() override {}
  TCPEndpoint RemoteAddr() const override { return {}; }
  TCPEndpoint LocalAddr() const override { return {}; }

  size_t take_now = 0;

 private:
  std::string in_;
  size_t pos_ = 0;
  size_t chunk_;
  std::shared_ptr<Log> log_;
};

// Delivers `prefix` first, then reads through `inner`, like the server's
// examiner of new connections; hands `inner` over once the prefix is out.
class PrefixWrapper final : public NetConn {
 public:
  PrefixWrapper(std::unique_ptr<NetConn> inner, std::string prefix, std::shared_ptr<int> alive, std::string* writes)
      : inner_(std::move(inner)), prefix_(std::move(prefix)), alive_(std::move(alive)), writes_(writes) {
    ++*alive_;
  }
  ~PrefixWrapper() override { --*alive_; }

  common::Task<common::Result<size_t>> ReadSome(std::span<uint8_t> buf) override {
    if (pos_ < prefix_.size()) {
      const size_t n = std::min(buf.size(), prefix_.size() - pos_);
      std::copy_n(prefix_.data() + pos_, n, buf.data());
      pos_ += n;
      co_return n;
    }
    auto n = co_await inner_->ReadSome(buf);
    co_return n;
  }
  common::Task<common::Status> Write(std::span<const common::ByteView> bufs) override {
    *writes_ += "wrapper ";
    auto ok = co_await inner_->Write(bufs);
    co_return ok;
  }
  void Close() override { inner_->Close(); }
  TCPEndpoint RemoteAddr() const override { return {}; }
  TCPEndpoint LocalAddr() const override { return {}; }
  std::unique_ptr<NetConn> Unwrap() override { return pos_ < prefix_.size() ? nullptr : std::move(inner_); }

 private:
  std::unique_ptr<NetConn> inner_;
  std::string prefix_;
  size_t pos_ = 0;
  std::shared_ptr<int> alive_;
  std::string* writes_;
};

// A frame as a line: "frame <channel> <size> <last byte>".
std::string FrameLine(const base::InterleavedFrame& fr) {
  return "frame " + std::to_string(fr.Channel) + " " + std::to_string(fr.Payload.size()) + " " +
         std::to_string(fr.Payload.empty() ? 0 : fr.Payload.back());
}

// A message as a line: a request with its method (and, when it has one, the
// start and the length of its X-Pad header), a response with its status, a
// frame as FrameLine.
std::string MessageLine(Message& m) {
  if (auto* req = std::get_if<base::Request>(&m)) {
    std::string line = "request " + req->Method;
    if (auto pad = req->Header.find("X-Pad"); pad != req->Header.end() && !pad->second.empty()) {
      line += " " + pad->second[0].substr(0, 3) + " " + std::to_string(pad->second[0].size());
    }
    return line;
  }
  if (auto* res = std::get_if<base::Response>(&m)) return "response " + std::to_string(res->StatusCode);
  return FrameLine(*std::get<base::InterleavedFrame*>(m));
}

// One line per message read until the stream ends.
std::vector<std::string> ReadAll(common::Runtime& rt, const std::shared_ptr<SocketConn>& sc) {
  return testing::RunTask<std::vector<std::string>>(sc->GetStrand(), [sc]() -> common::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (true) {
      auto m = co_await sc->Read();
      if (!m) {
        out.push_back("error: " + std::string(m.error().Message()));
        co_return out;
      }
      out.push_back(MessageLine(*m));
    }
  });
  (void)rt;
}

std::string Frame(int channel, size_t len, char last) {
  std::string f = "\x24"s + static_cast<char>(channel) + static_cast<char>(len >> 8) + static_cast<char>(len & 0xff);
  f += std::string(len - 1, 'x') + last;
  return f;
}

TEST(SocketConn, ReadsMessagesLargerThanItsBuffer) {
  // A request whose header lines are longer than the first read buffer, a
  // frame of the largest size (larger than the largest buffer), small
  // frames between them, a response.
  const std::string pad(1800, 'p');
  std::string head = "OPTIONS rtsp://h/p RTSP/1.0\r\nCSeq: 1\r\nX-Pad: " + pad + "\r\n";
  for (int i = 0; i < 4; ++i) head += "X-More" + std::to_string(i) + ": " + pad + "\r\n";
  const std::string stream = head + "\r\n" + Frame(0, 65535, 'a') + Frame(1, 12, 'b') + Frame(3, 1, 'c') +
                             "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n" + Frame(2, 700, 'd');
  const std::vector<std::string> want = {
      "request OPTIONS ppp 1800", "frame 0 65535 97", "frame 1 12 98", "frame 3 1 99", "response 200",
      "frame 2 700 100",          "error: EOF",
  };
  common::Runtime rt(2);
  // Every chunk size the stream may come in, from one byte to whole reads.
  for (size_t chunk : {size_t{1}, size_t{7}, size_t{512}, size_t{1500}, size_t{100000}}) {
    SCOPED_TRACE(chunk);
    auto log = std::make_shared<FakeNetConn::Log>();
    auto sc = SocketConn::New(std::make_unique<FakeNetConn>(stream, chunk, log), rt.MakeStrand(), {});
    EXPECT_EQ(ReadAll(rt, sc), want);
    ASSERT_FALSE(log->rooms.empty());
    size_t largest = 0;
    for (size_t r : log->rooms) largest = std::max(largest, r);
    // The buffer starts small and grows up to 64 KiB.
    EXPECT_LE(log->rooms.front(), 512U);
    EXPECT_LE(largest, 65536U);
    if (chunk >= 65536) {
      EXPECT_EQ(largest, 65536U);
    }
    sc->Close();
  }
}

// As ReadAll, but taking what the buffer holds whole with ReadBufferedFrame
// first; a frame taken so is marked "buffered".
std::vector<std::string> ReadAllBufferedFirst(const std::shared_ptr<SocketConn>& sc) {
  return testing::RunTask<std::vector<std::string>>(sc->GetStrand(), [sc]() -> common::Task<std::vector<std::string>> {
    std::vector<std::string> out;
    while (true) {
      if (auto w = co_await sc->WaitMessage(); !w) {
        out.push_back("error: " + std::string(w.error().Message()));
        co_return out;
      }
      bool any = false;
      while (auto* fr = sc->ReadBufferedFrame()) {
        any = true;
        out.push_back(FrameLine(*fr) + " buffered");
      }
      if (any) continue;
      auto m = co_await sc->Read();
      if (!m) {
        out.push_back("error: " + std::string(m.error().Message()));
        co_return out;
      }
      out.push_back(MessageLine(*m));
    }
  });
}

TEST(SocketConn, BufferedFramesAreTakenWithoutWaitingAndOnlyWhole) {
  // Frames of every size around the first buffer's, a request and a
  // response between them, stray bytes before a frame.
  const std::string stream =
      Frame(0, 10, 'a') + Frame(1, 3000, 'b') + "OPTIONS rtsp://h/p RTSP/1.0\r\nCSeq: 1\r\n\r\n" + Frame(2, 508, 'c') +
      Frame(3, 509, 'd') + "RTSP/1.0 200 OK\r\nCSeq: 2\r\n\r\n" + "zz" + Frame(4, 65535, 'e') + Frame(5, 1, 'f');
  const std::vector<std::string> want = {"frame 0 10 97",     "frame 1 3000 98", "request OPTIONS",
                                         "frame 2 508 99",    "frame 3 509 100", "response 200",
                                         "frame 4 65535 101", "frame 5 1 102",   "error: EOF"};
  common::Runtime rt(2);
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{512}, size_t{1500}, size_t{100000}}) {
    SCOPED_TRACE(chunk);
    auto log = std::make_shared<FakeNetConn::Log>();
    auto sc = SocketConn::New(std::make_unique<FakeNetConn>(stream, chunk, log), rt.MakeStrand(), {});
    auto got = ReadAllBufferedFirst(sc);
    size_t buffered = 0;
    for (auto& line : got) {
      if (line.size() > 9 && line.ends_with(" buffered")) {
        line.resize(line.size() - 9);
        ++buffered;
      }
    }
    // The same messages in the same order, whichever way they were taken.
    EXPECT_EQ(got, want);
    // A frame the buffer does not hold whole is never taken without waiting:
    // bytes that come one at a time are all read by Read.
    if (chunk == 1) {
      EXPECT_EQ(buffered, 0U);
    }
    // Whole reads: the small frames at least are taken from the buffer.
    if (chunk == 100000) {
      EXPECT_GE(buffered, 2U);
    }
    sc->Close();
  }
}

TEST(SocketConn, SmallMessagesKeepTheBufferSmall) {
  // What a player sends: receiver reports and keep-alives.
  std::string stream;
  for (int i = 0; i < 50; ++i) {
    stream += Frame(1, 52, 'r');
    if (i % 10 == 0) stream += "OPTIONS rtsp://h/p RTSP/1.0\r\nCSeq: 1\r\nX-Pad: abc\r\n\r\n";
  }
  common::Runtime rt(2);
  for (size_t chunk : {size_t{1}, size_t{60}, size_t{200}}) {
    SCOPED_TRACE(chunk);
    auto log = std::make_shared<FakeNetConn::Log>();
    auto sc = SocketConn::New(std::make_unique<FakeNetConn>(stream, chunk, log), rt.MakeStrand(), {});
    const auto got = ReadAll(rt, sc);
    ASSERT_EQ(got.size(), 56U);
    EXPECT_EQ(got.front(), "frame 1 52 114");
    EXPECT_EQ(got.back(), "error: EOF");
    for (size_t r : log->rooms) EXPECT_LE(r, 512U);
    sc->Close();
  }
}

TEST(SocketConn, WritesGoOutInOrder) {
  common::Runtime rt(2);
  auto log = std::make_shared<FakeNetConn::Log>();
  auto sc = SocketConn::New(std::make_unique<FakeNetConn>("", 1, log), rt.MakeStrand(), {});
  const std::vector<std::string> parts = {"ab", "cde", "", "f"};
  for (int round = 0; round < 3; ++round) {
    auto ok = testing::RunTask<bool>(rt.MakeStrand(), [sc, &parts]() -> common::Task<bool> {
      std::vector<common::ByteView> bufs;
      for (const auto& p : parts) bufs.emplace_back(reinterpret_cast<const uint8_t*>(p.data()), p.size());
      auto st = co_await sc->Write(bufs);
      co_return static_cast<bool>(st);
    });
    EXPECT_TRUE(ok);
  }
  EXPECT_EQ(log->written, "abcdefabcdefabcdef");
  EXPECT_EQ(sc->BytesSent(), 18U);
  sc->Close();
  auto after = testing::RunTask<std::string>(rt.MakeStrand(), [sc]() -> common::Task<std::string> {
    const std::string x = "x";
    const common::ByteView b(reinterpret_cast<const uint8_t*>(x.data()), x.size());
    auto st = co_await sc->Write(std::span<const common::ByteView>(&b, 1));
    co_return st ? std::string("ok") : std::string(st.error().Message());
  });
  EXPECT_EQ(after, std::string(ErrClosed.message));
}

TEST(SocketConn, AWrapperDoneWithItsStartIsDropped) {
  // The examiner's bytes may end inside a message and be larger than the
  // first read buffer; the messages read across the hand-over stay whole.
  const std::string pad(700, 'p');
  const std::string stream =
      "OPTIONS rtsp://h/p RTSP/1.0\r\nCSeq: 1\r\nX-Pad: " + pad + "\r\n\r\n" + Frame(0, 40, 'a') + Frame(1, 3, 'b');
  const std::vector<std::string> want = {"request OPTIONS ppp 700", "frame 0 40 97", "frame 1 3 98", "error: EOF"};
  common::Runtime rt(2);
  for (size_t prefix : {size_t{4}, size_t{600}, size_t{760}}) {
    SCOPED_TRACE(prefix);
    auto log = std::make_shared<FakeNetConn::Log>();
    auto alive = std::make_shared<int>(0);
    std::string via;
    auto inner = std::make_unique<FakeNetConn>(stream.substr(prefix), 100, log);
    auto sc = SocketConn::New(std::make_unique<PrefixWrapper>(std::move(inner), stream.substr(0, prefix), alive, &via),
                              rt.MakeStrand(), {});
    EXPECT_EQ(*alive, 1);
    EXPECT_EQ(ReadAll(rt, sc), want);
    EXPECT_EQ(*alive, 0);  // dropped once its prefix was read
    auto ok = testing::RunTask<bool>(rt.MakeStrand(), [sc]() -> common::Task<bool> {
      const std::string x = "xyz";
      const common::ByteView b(reinterpret_cast<const uint8_t*>(x.data()), x.size());
      auto st = co_await sc->Write(std::span<const common::ByteView>(&b, 1));
      co_return static_cast<bool>(st);
    });
    EXPECT_TRUE(ok);
    EXPECT_EQ(log->written, "xyz");
    EXPECT_EQ(via, "");  // straight to the inner stream
    sc->Close();
  }
}

TEST(SocketConn, SendsFromTheStrandWithoutATask) {
  // Sends queued from the strand go out in order with the writes of tasks;
  // each completion comes later, on the strand; none after Close.
  common::Runtime rt(2);
  auto log = std::make_shared<FakeNetConn::Log>();
  auto sc = SocketConn::New(std::make_unique<FakeNetConn>("", 1, log), rt.MakeStrand(), {});
  const std::vector<std::string> parts = {"a", "bc", "d"};
  std::vector<common::ByteView> views;
  for (const auto& p : parts) views.emplace_back(reinterpret_cast<const uint8_t*>(p.data()), p.size());
  struct Outcome {
    std::vector<std::string> done;
    bool inline_completion = false;
    bool off_strand = false;
    bool refused_after_close = false;
  };
  auto out = testing::RunTask<Outcome>(sc->GetStrand(), [sc, &views]() -> common::Task<Outcome> {
    auto o = std::make_shared<Outcome>();
    auto remaining = std::make_shared<int>(3);
    auto sig = std::make_shared<common::Signal>();
    for (size_t i = 0; i < views.size(); ++i) {
      auto in_call = std::make_shared<bool>(true);
      const bool queued = sc->Send(std::span<const common::ByteView>(&views[i], 1),
                                   [o, i, remaining, sig, sc, in_call](common::Status st) {
                                     if (*in_call) o->inline_completion = true;
                                     if (!sc->GetStrand().running_in_this_thread()) o->off_strand = true;
                                     o->done.push_back(std::to_string(i) + (st ? " ok" : " failed"));
                                     if (--*remaining == 0) sig->Set();
                                   });
      *in_call = false;
      EXPECT_TRUE(queued);
    }
    co_await sig->Wait();
    sc->Close();
    co_await common::asio::post(sc->GetStrand(), common::asio::use_awaitable);
    o->refused_after_close = !sc->Send(std::span<const common::ByteView>(views.data(), 1), [](common::Status) {});
    co_return *o;
  });
  EXPECT_EQ(out.done, (std::vector<std::string>{"0 ok", "1 ok", "2 ok"}));
  EXPECT_FALSE(out.inline_completion);
  EXPECT_FALSE(out.off_strand);
  EXPECT_TRUE(out.refused_after_close);
  EXPECT_EQ(log->written, "abcd");
  EXPECT_EQ(sc->BytesSent(), 4U);
}

TEST(SocketConn, SendNowWritesWhatTheStreamTakesAtOnce) {
  // A stream that takes everything at once completes the send inside the
  // call (no completion follows); what it does not take goes out like Send,
  // in order, and completes later on the strand; so do sends made while one
  // is in flight. A closed connection refuses. The same from a thread off
  // the connection's strand (a stream's fan-out), the completions still on
  // the strand; there the strand is held busy until both sends are made, so
  // that the second always finds the first in flight (once the strand has
  // finished the first write, the second is written at once instead).
  using Outcome = SocketConn::SendOutcome;
  struct Case {
    size_t take_now;
    Outcome first, second;
    int completions;
  };
  const std::vector<Case> cases = {
      {1000, Outcome::Sent, Outcome::Sent, 0},
      {5, Outcome::Sent, Outcome::Sent, 0},
      {3, Outcome::Queued, Outcome::Queued, 2},
      {0, Outcome::Queued, Outcome::Queued, 2},
  };
  for (size_t run = 0; run < 2 * cases.size(); ++run) {
    const Case& c = cases[run % cases.size()];
    const bool foreign = run >= cases.size();
    SCOPED_TRACE("take_now " + std::to_string(c.take_now) + (foreign ? " off the strand" : ""));
    common::Runtime rt(2);
    auto log = std::make_shared<FakeNetConn::Log>();
    auto fake = std::make_unique<FakeNetConn>("", 1, log);
    fake->take_now = c.take_now;
    auto sc = SocketConn::New(std::move(fake), rt.MakeStrand(), {});
    const std::vector<std::string> parts = {"ab", "cd", "e", "fg"};
    std::vector<common::ByteView> views;
    for (const auto& p : parts) views.emplace_back(reinterpret_cast<const uint8_t*>(p.data()), p.size());
    struct Result {
      Outcome first{}, second{}, after_close{};
      int completions = 0;
      bool inline_completion = false;
      bool off_strand = false;
    };
    auto both_sent = std::make_shared<std::promise<void>>();
    if (foreign) common::asio::post(sc->GetStrand(), [made = both_sent->get_future()] { made.wait(); });
    auto r = testing::RunTask<Result>(
        foreign ? rt.MakeStrand() : sc->GetStrand(), [sc, &views, &c, both_sent]() -> common::Task<Result> {
          auto res = std::make_shared<Result>();
          auto sig = std::make_shared<common::Signal>();
          auto in_call = std::make_shared<bool>(false);
          auto done = [res, sig, sc, in_call, &c](common::Status st) {
            EXPECT_TRUE(st);
            if (*in_call) res->inline_completion = true;
            if (!sc->GetStrand().running_in_this_thread()) res->off_strand = true;
            if (++res->completions == c.completions) sig->Set();
          };
          *in_call = true;
          res->first = sc->SendNow(std::span<const common::ByteView>(views.data(), 3), done);
          res->second = sc->SendNow(std::span<const common::ByteView>(views.data() + 3, 1), done);
          *in_call = false;
          both_sent->set_value();
          if (c.completions > 0) co_await sig->Wait();
          sc->Close();
          co_await common::asio::post(sc->GetStrand(), common::asio::use_awaitable);
          res->after_close = sc->SendNow(std::span<const common::ByteView>(views.data(), 1), done);
          co_return *res;
        });
    EXPECT_EQ(r.first, c.first);
    EXPECT_EQ(r.second, c.second);
    EXPECT_EQ(r.after_close, Outcome::Closed);
    EXPECT_EQ(r.completions, c.completions);
    EXPECT_FALSE(r.inline_completion);
    EXPECT_FALSE(r.off_strand);
    EXPECT_EQ(log->written, "abcdefg");
    EXPECT_EQ(sc->BytesSent(), 7U);
  }
}

}  // namespace
}  // namespace rivelka::conn
