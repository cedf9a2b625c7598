#include "rtmplib/message/read_writer.hpp"

#include <algorithm>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace marvoth::message {

namespace asio = boost::asio;

namespace {

// Drops the first n bytes of the segments.
void DropFront(std::vector<common::ByteView>& segments, size_t n) {
  size_t i = 0;
  while (i < segments.size() && n >= segments[i].size()) {
    n -= segments[i].size();
    ++i;
  }
  segments.erase(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(i));
  if (n > 0 && !segments.empty()) segments.front() = segments.front().subspan(n);
}

}  // namespace

ReadWriter::ReadWriter(netconn::Stream& rw, bytecounter::ReadWriter& counters, bool checkAcknowledge)
    : rw_(rw), buf_(new uint8_t[initialReadBufferSize]), cap_(initialReadBufferSize) {
  writer_.BCW = &counters.Writer;
  writer_.CheckAcknowledge = checkAcknowledge;
  writer_.Initialize();
  reader_.BCR = &counters.Reader;
  reader_.Initialize();
}

namespace {
common::Task<common::Status> Ready() { co_return common::Ok(); }
}  // namespace

common::Task<common::Status> ReadWriter::WaitReadable() {
  if (pos_ < end_) return Ready();
  LetSmallBufferGo();
  return rw_.WaitReadable();
}

void ReadWriter::StartWaitReadable(std::function<void(common::Status)> done) {
  if (pos_ < end_) {
    asio::post(rw_.GetExecutor(), [done = std::move(done)] { done(common::Ok()); });
    return;
  }
  LetSmallBufferGo();
  rw_.StartWaitReadable(std::move(done));
}

void ReadWriter::LetSmallBufferGo() {
  if (cap_ <= initialReadBufferSize) {
    buf_.reset();
    cap_ = 0;
    end_ = 0;
    pos_ = 0;
  }
}

common::Task<common::Result<Message>> ReadWriter::Read() {
  while (true) {
    if (pos_ == end_) {
      if (!buf_) {
        buf_.reset(new uint8_t[initialReadBufferSize]);
        cap_ = initialReadBufferSize;
      }
      // Everything read has been used. A buffer grown for a burst (a
      // player's first commands) goes back to its first size the first
      // time a read is small again, as a player's reads stay for the rest
      // of its connection. Only once: a publisher's reads, now and then
      // small, would otherwise have the buffer shrink and grow again and
      // again.
      if (!shrunk_ && cap_ > initialReadBufferSize && end_ <= initialReadBufferSize / 2) {
        shrunk_ = true;
        buf_.reset(new uint8_t[initialReadBufferSize]);
        cap_ = initialReadBufferSize;
      }
      auto n = co_await rw_.ReadSome({buf_.get(), cap_});
      if (!n) co_return common::Fail(n.error());
      pos_ = 0;
      end_ = *n;
      if (end_ == cap_ && cap_ < readBufferSize) {
        // Full: the peer sends more than this at a time. What was read is
        // kept, the next reads go into twice the room.
        const size_t grown = std::min(cap_ * 2, readBufferSize);
        std::unique_ptr<uint8_t[]> bigger(new uint8_t[grown]);
        std::copy(buf_.get(), buf_.get() + end_, bigger.get());
        buf_ = std::move(bigger);
        cap_ = grown;
      }
    }
    auto st = reader_.Read({buf_.get() + pos_, end_ - pos_});
    if (!st) co_return common::Fail(st.error());
    pos_ += st->Consumed;
    if (st->AckNeeded) {
      if (auto ok = co_await WriteAnswer(Acknowledge{*st->AckNeeded}); !ok) co_return common::Fail(ok.error());
    }
    if (!st->Msg) continue;
    if (const auto* a = std::get_if<Acknowledge>(&*st->Msg)) writer_.SetAcknowledgeValue(a->Value);
    if (const auto* p = std::get_if<UserControlPingRequest>(&*st->Msg)) {
      if (auto ok = co_await WriteAnswer(UserControlPingResponse{p->ServerTime}); !ok) {
        co_return common::Fail(ok.error());
      }
    }
    co_return std::move(*st->Msg);
  }
}

template <typename M>
common::Task<common::Status> ReadWriter::WriteAnswer(M m) {
  return Write(Message(m));
}

common::Task<common::Status> ReadWriter::Write(Message m) {
  uint64_t seq = 0;
  {
    std::lock_guard lock(mutex_);
    if (auto ok = writer_.Write(m); !ok) co_return ok;
    seq = ++queued_;
  }
  co_return co_await FlushOn(seq);
}

common::Status ReadWriter::Queue(const Message& m) {
  std::lock_guard lock(mutex_);
  if (auto ok = writer_.Write(m); !ok) return ok;
  ++queued_;
  return common::Ok();
}

common::Status ReadWriter::Queue(std::shared_ptr<const rawmessage::Prepared> p) {
  std::lock_guard lock(mutex_);
  if (auto ok = writer_.Write(std::move(p)); !ok) return ok;
  ++queued_;
  return common::Ok();
}

common::Task<common::Status> ReadWriter::Flush() {
  uint64_t seq = 0;
  {
    std::lock_guard lock(mutex_);
    seq = queued_;
  }
  // The flushing task itself (no frame of its own per flush).
  return FlushOn(seq);
}

common::Result<bool> ReadWriter::TryFlush() {
  if (failure_) return common::Fail(*failure_);
  if (writing_ || outLeft_) return false;
  uint64_t upto = 0;
  {
    std::lock_guard lock(mutex_);
    if (queued_ == flushed_) return true;
    writer_.TakeOutput(out_);
    upto = queued_;
  }
  const size_t n = rw_.TryWrite(out_.Segments);
  if (n == out_.Size) {
    out_.Clear();
    flushed_ = upto;
    return true;
  }
  outLeft_ = true;
  outSent_ = n;
  outUpto_ = upto;
  return false;
}

common::Task<common::Status> ReadWriter::FlushOn(uint64_t seq) {
  const auto ex = rw_.GetExecutor();
  if ((co_await asio::this_coro::executor) == ex) co_return co_await FlushUntil(seq);
  co_return co_await asio::co_spawn(ex, FlushUntil(seq), asio::use_awaitable);
}

common::Task<common::Status> ReadWriter::FlushUntil(uint64_t seq) {
  while (flushed_ < seq) {
    if (failure_) co_return common::Fail(*failure_);
    if (writing_) {
      // Another task is writing: wait for the end of its write.
      if (!written_) {
        written_ = std::make_unique<asio::steady_timer>(rw_.GetExecutor());
        written_->expires_at(asio::steady_timer::time_point::max());
      }
      co_await written_->async_wait(asio::as_tuple(asio::use_awaitable));
      continue;
    }
    writing_ = true;
    // However this write ends (a cancelled task unwinds), the next writer
    // may go on.
    struct Done {
      ReadWriter& rw;
      ~Done() {
        rw.writing_ = false;
        if (rw.written_) rw.written_->cancel();
      }
    } done{*this};
    uint64_t upto = 0;
    if (outLeft_) {
      // The rest of what TryFlush began, before anything queued since.
      outLeft_ = false;
      DropFront(out_.Segments, outSent_);
      upto = outUpto_;
    } else {
      std::lock_guard lock(mutex_);
      writer_.TakeOutput(out_);
      upto = queued_;
    }
    auto ok = co_await rw_.WriteAll(out_.Segments);
    // The payloads are let go at once, and the room of the lists.
    out_.Clear();
    if (!ok) {
      failure_ = ok.error();
    } else {
      flushed_ = upto;
    }
  }
  co_return common::Ok();
}

}  // namespace marvoth::message
