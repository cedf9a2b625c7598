#include "internal/stream/decode_times.hpp"

#include <algorithm>

namespace velm::stream {

bool DecodeTimes::HasPicture(std::span<const common::ByteView> au) const {
  return std::any_of(au.begin(), au.end(), [](common::ByteView n) {
    // A slice of a non-IDR or an IDR picture (H.264 7.4.1.2).
    return !n.empty() && ((n[0] & 0x1F) == 1 || (n[0] & 0x1F) == 5);
  });
}

void DecodeTimes::Extract(std::span<const common::ByteView> au, int64_t pts, bool random_access,
                          std::span<uint32_t> runs) {
  // The H.264 extractor would refuse it without a change of state (the
  // stream keeps parameter sets only in front of IDR pictures): no run
  // times it, and no run ends.
  if (codec_ == Codec::H264 && !HasPicture(au)) {
    for (auto& r : runs_) r.result = Result{};
    return;
  }
  if (random_access && std::find(runs.begin(), runs.end(), waiting) != runs.end()) {
    Run r;
    if (codec_ == Codec::H264) {
      r.extractor.emplace<pelkora::h264::DTSExtractor>().Initialize();
    } else {
      r.extractor.emplace<pelkora::h265::DTSExtractor>().Initialize();
    }
    runs_.push_back(std::move(r));
    const auto index = static_cast<uint32_t>(runs_.size() - 1);
    for (auto& run : runs) {
      if (run == waiting) run = index;
    }
  }
  for (auto& r : runs_) {
    common::Result<int64_t> dts = std::visit(
        [&](auto& x) -> common::Result<int64_t> {
          if constexpr (std::is_same_v<std::decay_t<decltype(x)>, pelkora::h264::DTSExtractor>) {
            return x.Extract(pelkora::h264::NALUs(au.begin(), au.end()), pts);
          } else {
            return x.Extract(au, pts);
          }
        },
        r.extractor);
    if (dts) {
      r.result = Result{*dts, std::nullopt};
    } else {
      r.result = Result{std::nullopt, std::move(dts.error())};
      r.ended = true;
    }
  }
}

void DecodeTimes::Settle(std::span<uint32_t> runs) {
  if (runs_.empty()) return;
  const size_t n = runs_.size();
  // What each run becomes: waiting (it ended), itself, or an earlier run in
  // the same state.
  target_.assign(n, waiting);
  for (size_t i = 0; i < n; ++i) {
    if (runs_[i].ended) continue;
    target_[i] = static_cast<uint32_t>(i);
    for (size_t j = 0; j < i; ++j) {
      if (target_[j] != j) continue;
      const bool same = std::visit(
          [&](const auto& a) {
            using X = std::decay_t<decltype(a)>;
            return a.SameState(std::get<X>(runs_[j].extractor));
          },
          runs_[i].extractor);
      if (same) {
        target_[i] = static_cast<uint32_t>(j);
        break;
      }
    }
  }
  readers_.assign(n, 0);
  for (auto& r : runs) {
    if (r == waiting) continue;
    r = target_[r];
    if (r != waiting) ++readers_[r];
  }
  // The runs left, in order.
  size_t kept = 0;
  for (size_t i = 0; i < n; ++i) {
    if (readers_[i] == 0) {
      target_[i] = waiting;
      continue;
    }
    target_[i] = static_cast<uint32_t>(kept);
    if (kept != i) runs_[kept] = std::move(runs_[i]);
    ++kept;
  }
  runs_.resize(kept);
  for (auto& r : runs) {
    if (r != waiting) r = target_[r];
  }
}

}  // namespace velm::stream
