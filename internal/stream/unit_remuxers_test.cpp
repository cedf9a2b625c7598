#include "internal/stream/unit_remuxers.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "internal/stream/test_support.hpp"
#include "rtsplib/format/av1.hpp"
#include "rtsplib/format/h264.hpp"
#include "rtsplib/format/h265.hpp"
#include "rtsplib/format/mpeg4_video.hpp"
#include "rtsplib/format/opus.hpp"

namespace velm::stream {
namespace {
// The parameter sets and List below have the names of other tests' own, which differ.
namespace unit_remuxers_test {

namespace fmt = rivelka::format;
using testing::B;
using List = std::vector<std::vector<uint8_t>>;

const std::vector<uint8_t> kSPS = {0x67, 0x42, 0xC0, 0x1E};
const std::vector<uint8_t> kSPS2 = {0x67, 0x64, 0x00, 0x28};
const std::vector<uint8_t> kPPS = {0x68, 0xCE, 0x3C, 0x80};
const std::vector<uint8_t> kAUD = {0x09, 0xF0};
const std::vector<uint8_t> kIDR = {0x65, 0x88};
const std::vector<uint8_t> kSlice = {0x41, 0x9A};

std::vector<common::SharedBytes> Shared(const List& l) {
  std::vector<common::SharedBytes> out;
  for (const auto& e : l) out.push_back(B(e));
  return out;
}

// The list of a list payload; nothing for the null payload.
template <typename Kind>
std::optional<List> Out(const unit::Payload& p) {
  const auto& k = std::get<Kind>(p);
  if (k.Nil()) return std::nullopt;
  List out;
  for (const auto& e : *k.Value) out.emplace_back(e.begin(), e.end());
  return out;
}

// Runs the updater and then the remuxer, as the stream does; counts the
// changes of the outgoing description.
template <typename Kind>
std::optional<List> Process(fmt::Format& out_format, const List& in, int& updates) {
  unit::Payload p = Kind(Shared(in));
  FormatUpdaterFor(out_format)(out_format, p, [&](const std::function<void()>& change) {
    ++updates;
    change();
  });
  return Out<Kind>(UnitRemuxerFor(out_format)(out_format, std::move(p)));
}

TEST(UnitRemuxer, H264) {
  struct Case {
    std::string name;
    std::optional<std::vector<uint8_t>> stored_sps, stored_pps;
    List in;
    std::optional<List> out;
    int updates;
    std::vector<uint8_t> sps_after;
  };
  const std::vector<Case> cases = {
      {"IDR access unit", kSPS, kPPS, {kAUD, kSPS, kPPS, kIDR}, List{kSPS, kPPS, kIDR}, 0, kSPS},
      {"non-IDR access unit", kSPS, kPPS, {kAUD, kSlice}, List{kSlice}, 0, kSPS},
      {"parameter sets alone", std::nullopt, std::nullopt, {kSPS, kPPS}, std::nullopt, 1, kSPS},
      {"IDR before any parameter set", std::nullopt, std::nullopt, {kIDR}, List{kIDR}, 0, {}},
      {"new SPS in band", kSPS, kPPS, {kSPS2, kIDR}, List{kSPS2, kPPS, kIDR}, 1, kSPS2},
      {"the last new SPS wins", kSPS, kPPS, {kSPS2, kSPS, kIDR}, List{kSPS2, kPPS, kIDR}, 1, kSPS2},
      {"empty NAL units are dropped", kSPS, kPPS, {{}, kSlice}, List{kSlice}, 0, kSPS},
      {"nothing left", kSPS, kPPS, {kAUD}, std::nullopt, 0, kSPS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fmt::H264 f;
    f.SafeSetParams(c.stored_sps ? std::optional(B(*c.stored_sps)) : std::nullopt,
                    c.stored_pps ? std::optional(B(*c.stored_pps)) : std::nullopt);
    int updates = 0;
    EXPECT_EQ(Process<unit::PayloadH264>(f, c.in, updates), c.out);
    EXPECT_EQ(updates, c.updates);
    const auto sps = f.SafeParams().first;
    EXPECT_EQ(sps ? std::vector<uint8_t>(sps->begin(), sps->end()) : std::vector<uint8_t>{}, c.sps_after);
  }
}

TEST(UnitRemuxer, H265) {
  const std::vector<uint8_t> vps = {0x40, 0x01, 0x0C}, sps = {0x42, 0x01, 0x01}, pps = {0x44, 0x01, 0xC0};
  const std::vector<uint8_t> aud = {0x46, 0x01, 0x50}, cra = {0x2A, 0x01, 0xAF}, trail = {0x02, 0x01, 0xD0};
  struct Case {
    std::string name;
    List in;
    std::optional<List> out;
  };
  const std::vector<Case> cases = {
      {"CRA picture", {aud, cra}, List{vps, sps, pps, cra}},
      {"trailing picture", {aud, trail}, List{trail}},
      {"parameter sets alone", {vps, sps, pps}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fmt::H265 f;
    f.SafeSetParams(B(vps), B(sps), B(pps));
    int updates = 0;
    EXPECT_EQ(Process<unit::PayloadH265>(f, c.in, updates), c.out);
    EXPECT_EQ(updates, 0);
  }
}

TEST(UnitRemuxer, AV1) {
  const std::vector<uint8_t> td = {0x12, 0x00}, sh = {0x0A, 0x0B, 0x00}, frame = {0x32, 0x10}, pad = {0x7A, 0x00};
  fmt::AV1 f;
  int updates = 0;
  EXPECT_EQ(Process<unit::PayloadAV1>(f, {td, sh, frame, pad}, updates), (List{sh, frame}));
  EXPECT_EQ(Process<unit::PayloadAV1>(f, {td}, updates), std::nullopt);
}

TEST(UnitRemuxer, MPEG4Video) {
  const std::vector<uint8_t> config = {0, 0, 1, 0xB0, 1, 0, 0, 1, 0xB5, 9};
  const std::vector<uint8_t> gov = {0, 0, 1, 0xB3, 7, 0, 0, 1, 0xB6, 5};
  const std::vector<uint8_t> vop = {0, 0, 1, 0xB6, 5};
  auto cat = [](std::vector<uint8_t> a, const std::vector<uint8_t>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string name;
    std::vector<uint8_t> in;
    std::optional<std::vector<uint8_t>> out;
    int updates;
  };
  const std::vector<Case> cases = {
      {"configuration and group of VOPs", cat(config, gov), cat(config, gov), 1},
      {"group of VOPs alone gets the configuration", gov, cat(config, gov), 0},
      {"a frame without group of VOPs is left", vop, vop, 0},
      {"an empty frame leaves nothing", {}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fmt::MPEG4Video f;
    if (c.updates == 0) f.SafeSetParams(B(config));
    int updates = 0;
    unit::Payload p = unit::PayloadMPEG4Video(B(c.in));
    FormatUpdaterFor(f)(f, p, [&](const std::function<void()>& change) {
      ++updates;
      change();
    });
    p = UnitRemuxerFor(f)(f, std::move(p));
    const auto& k = std::get<unit::PayloadMPEG4Video>(p);
    EXPECT_EQ(k.Value ? std::optional(std::vector<uint8_t>(k.Value->begin(), k.Value->end())) : std::nullopt, c.out);
    EXPECT_EQ(updates, c.updates);
    EXPECT_EQ(f.SafeParams(), B(config));
  }
}

// Other kinds pass unchanged.
TEST(UnitRemuxer, OtherKinds) {
  fmt::Opus f;
  unit::Payload p = unit::PayloadOpus(Shared({{0xF8}}));
  int updates = 0;
  FormatUpdaterFor(f)(f, p, [&](const std::function<void()>&) { ++updates; });
  EXPECT_EQ(Out<unit::PayloadOpus>(UnitRemuxerFor(f)(f, p)), (List{{0xF8}}));
  EXPECT_EQ(updates, 0);
}

}  // namespace unit_remuxers_test
}  // namespace
}  // namespace velm::stream
