// Feed health: the grading rules, the 2-second loop and GET /api/health.
#include "internal/dashboard/health.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <cmath>
#include <nlohmann/json.hpp>
#include <set>

#include "common/format.hpp"
#include "common/sync.hpp"
#include "internal/conf/conf.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/defs/api_servers.hpp"

namespace velm::dashboard {

namespace {

using namespace std::chrono_literals;

// Together with kHealthHistory this sets the span of the chart, 90 x 2 s, and with kCollapseWarmup
// the length of the warm-up, 10 x 2 s; changing it shifts both.
constexpr auto kHealthInterval = 2s;
// How long the bitrate must stay over the ceiling before it counts.
constexpr auto kOverGrace = 10s;
// Ticks before the smoothed bitrate is trusted for the collapse test.
constexpr int64_t kCollapseWarmup = 10;

double round1(double v) { return std::round(v * 10) / 10; }

// The values are matched to the fields of srtLink by position. Four counters stand in a row, so
// keep the order when either side changes.
srtLink linkOf(const defs::APISRTConn& c) {
  return srtLink{c.ID.String(),
                 c.Stats.PacketsReceived,
                 c.Stats.PacketsReceivedLoss,
                 c.Stats.PacketsReceivedRetrans,
                 c.Stats.PacketsReceivedDrop,
                 c.Stats.MsRTT,
                 c.Stats.MbpsLinkCapacity};
}

}  // namespace

defs::JSON healthSample::MarshalJSON() const {
  defs::JSON j = defs::JSON::object();
  j["t"] = Time.RFC3339Nano();
  j["kbps"] = Kbps;
  j["loss"] = LossPct;
  j["rtt"] = RTT;
  return j;
}

defs::JSON feedHealth::MarshalJSON() const {
  defs::JSON j = defs::JSON::object();
  j["name"] = Name;
  j["score"] = Score;
  j["reasons"] = defs::JSON::array();
  for (const auto& r : Reasons) j["reasons"].push_back(r);
  j["srt"] = SRT;
  j["rtt"] = RTT;
  j["lossPct"] = LossPct;
  j["retransPct"] = RetransPct;
  j["drops"] = Drops;
  j["linkMbps"] = LinkMbps;
  j["recommendedLatencyMs"] = RecommendedLatencyMs;
  j["via"] = Via;
  j["kbps"] = Kbps;
  if (History.empty()) {
    j["history"] = nullptr;
  } else {
    defs::JSON h = defs::JSON::array();
    for (const auto& s : History) h.push_back(s.MarshalJSON());
    j["history"] = std::move(h);
  }
  return j;
}

// Each threshold belongs to the lower factor, as the comparisons are strict. With 40 ms and 13 %
// loss: 40 x 8 = 320, 320 / 50 = 6.4, rounded up to 7, gives 350.
int recommendedLatency(double rtt, double loss) {
  double factor = 3;
  if (loss > 10) {
    factor = 8;
  } else if (loss > 3) {
    factor = 6;
  } else if (loss > 1) {
    factor = 4;
  }
  const double latency = std::ceil(rtt * factor / 50) * 50;
  // The bounds are applied before the cast, because converting a double that does not fit an int
  // is undefined.
  if (!(latency >= 120)) return 120;  // NaN too
  if (latency > 8000) return 8000;
  return static_cast<int>(latency);
}

// Starts from "ok" with no reasons on each call, so nothing of the previous tick survives. Every
// rule that applies adds its reason, in the order of the code, whatever the grade already is.
void score(feedHealth& f, uint64_t framesErr, bool bitrateCollapsed, double overMbps) {
  f.Score = "ok";
  f.Reasons.clear();
  auto bad = [&](std::string reason) {
    f.Score = "bad";
    f.Reasons.push_back(std::move(reason));
  };
  // Raises the grade from "ok" only, so a warning found after a "bad" adds its text without
  // softening the grade.
  auto warn = [&](std::string reason) {
    if (f.Score == "ok") f.Score = "warn";
    f.Reasons.push_back(std::move(reason));
  };
  // The SRT figures outlive the tick they were measured on, so without this test a feed that lost
  // its statistics would be graded on old ones.
  if (f.SRT) {
    if (f.Drops > 0) {
      bad(common::Sprintf("%d packets arrived too late and were dropped: increase the SRT latency", f.Drops));
    }
    if (f.LossPct > 10) {
      bad(common::Sprintf("%.1f%% packet loss", f.LossPct));
    } else if (f.LossPct > 2) {
      warn(common::Sprintf("%.1f%% packet loss (recovered by SRT)", f.LossPct));
    }
    if (f.RTT > 600) warn(common::Sprintf("high round trip time (%.0f ms)", f.RTT));
    // A capacity of 0 means there is nothing to compare with. Example: 4300 kbit/s is 4.3 Mbit/s,
    // above 0.85 x 5 = 4.25, so a 5 Mbit/s link gives the warning.
    if (f.LinkMbps > 0 && f.Kbps > 0 && f.Kbps / 1000 > 0.85 * f.LinkMbps) {
      warn(common::Sprintf("the stream (%.1f Mbps) uses most of the link (%.1f Mbps): lower the bitrate", f.Kbps / 1000,
                           f.LinkMbps));
    }
  }
  if (framesErr > 0) bad(common::Sprintf("%d corrupted frames", framesErr));
  if (bitrateCollapsed) bad("the incoming bitrate collapsed");
  // The value is the ceiling itself, not the excess over it; it is printed as the limit.
  if (overMbps > 0) {
    warn(common::Sprintf("receiving %.1f Mbps, more than the limit of %g Mbps: lower the bitrate of the encoder",
                         f.Kbps / 1000, overMbps));
  }
}

void Dashboard::routesHealth(protocols::httpp::RouterGroup& g) {
  route(g, "GET", "/health", &Dashboard::onHealth);
  route(g, "GET", "/history", &Dashboard::onHistory);
  route(g, "POST", "/alerts/test", &Dashboard::onAlertTest);
}

std::optional<srtLink> Dashboard::edgeConn(std::string_view /*path*/) {
  // Feeds that reach this computer through the VPS edge are reported by the
  // edge's client; without one there is nothing to report.
  return std::nullopt;
}

// Runs until `closing_` is set. `prev` lives in this coroutine and is touched by nothing but its
// ticks, so it needs no lock, unlike the feeds.
common::Task<void> Dashboard::runHealth() {
  using namespace boost::asio::experimental::awaitable_operators;
  common::Timer ticker(co_await common::asio::this_coro::executor, loopClock());
  std::map<std::string, healthPrev> prev;
  common::SteadyTime last = loopClock().Now();
  common::SteadyTime next = last;
  while (!closing_->IsSet()) {
    next = common::NextTick(next, kHealthInterval, loopClock().Now());
    ticker.ResetAt(next);
    // Whichever wait ends first cancels the other. Index 0 is the timer; the other outcome is
    // closing and leaves the loop at once instead of after the rest of the interval.
    const auto which = co_await (ticker.Wait() || closing_->Wait());
    if (which.index() != 0) break;
    const common::SteadyTime now = loopClock().Now();
    // The measured time is passed on, not the nominal 2 s, so that a late tick is divided by its
    // real length.
    co_await healthTick(now, now - last, prev);
    last = now;
  }
}

// Everything that has to be awaited is fetched before the lock is taken, so the mutex is never
// held while the coroutine is suspended. Each feed is then measured, graded and recorded, and
// vanished ones are dropped.
common::Task<void> Dashboard::healthTick(common::SteadyTime now, std::chrono::nanoseconds elapsed,
                                         std::map<std::string, healthPrev>& prev) {
  if (PathManager == nullptr) co_return;
  auto list = co_await pathsList();
  // Without a list nothing can be said about the feeds, so they stay as they are rather than being
  // dropped as gone.
  if (!list) co_return;
  const auto conns = co_await Parent->DashboardSRTConns();
  // Points into `conns`, which must stay unchanged until the tick ends.
  std::map<std::string, const defs::APISRTConn*> byID;
  for (const auto& c : conns) byID[c.ID.String()] = &c;
  const auto conf = Parent->APIConfigSnapshot();
  const common::LocalTime stamp = common::LocalTime::In(wall().WallNow());
  const double seconds = std::chrono::duration<double>(elapsed).count();

  std::lock_guard lock(health_.mutex);
  std::set<std::string, std::less<>> seen;
  for (const auto& p : list->Items) {
    // A skipped path does not get into `seen`, so a feed that goes offline loses its grade and
    // history at the end of this tick.
    if (!p.Online || p.Name.starts_with("call/") || p.Name == "multiview") continue;
    seen.insert(p.Name);
    feedHealth& f = health_.feeds.try_emplace(p.Name).first->second;
    f.Name = p.Name;
    auto [it, fresh] = prev.try_emplace(p.Name);
    healthPrev& pv = it->second;
    // Without this baseline the whole counter so far would be taken for the traffic of one
    // interval. The feed is already listed, with an empty grade.
    if (fresh) {
      // The first sight only records the counters.
      pv.bytes = p.InboundBytes;
      pv.framesErr = p.InboundFramesInError;
      continue;
    }

    // Bitrate and corrupted frames of the interval.
    if (p.InboundBytes >= pv.bytes && seconds > 0) {
      // 500,000 bytes in 2 s give 8 x 500,000 / 2 / 1000 = 2000 kbit/s. If the counter went down,
      // the previous bitrate stays.
      f.Kbps = 8.0 * static_cast<double>(p.InboundBytes - pv.bytes) / seconds / 1000;
    }
    // The counters are unsigned, so a plain subtraction would wrap to a huge number after a reset.
    const uint64_t framesErr = p.InboundFramesInError > pv.framesErr ? p.InboundFramesInError - pv.framesErr : 0;
    pv.bytes = p.InboundBytes;
    pv.framesErr = p.InboundFramesInError;

    // Collapse: far below the smoothed bitrate, which a collapsed sample
    // leaves alone.
    pv.samples += 1;
    // From the eleventh sample on, a feed averaging 5000 kbit/s collapses below 1250. Averages up
    // to 300 are left out of the test.
    const bool collapsed = pv.samples > kCollapseWarmup && pv.avgKbps > 300 && f.Kbps < 0.25 * pv.avgKbps;
    // During the warm-up the average is simply the latest sample. Later a collapsed one is kept
    // out, or the average would sink until the low rate passed as normal.
    if (!collapsed) pv.avgKbps = pv.samples <= kCollapseWarmup ? f.Kbps : 0.9 * pv.avgKbps + 0.1 * f.Kbps;

    healthSample sample{stamp, std::round(f.Kbps), 0, 0};
    f.SRT = false;
    f.Via.clear();

    std::optional<srtLink> link;
    if (p.Source && p.Source->Type == "srtConn") {
      if (const auto c = byID.find(p.Source->ID); c != byID.end()) link = linkOf(*c->second);
    } else if (auto edge = edgeConn(p.Name)) {
      link = std::move(edge);
      f.Via = "edge";
    }
    if (link) {
      f.SRT = true;
      // Differences make sense only within one connection whose counter has not gone back;
      // otherwise this tick just sets the baseline below.
      if (link->ID == pv.srtID && link->Received >= pv.srt.received) {
        // Counters that went down give no figure rather than a huge one.
        f.Drops = link->Drop >= pv.srt.drop ? link->Drop - pv.srt.drop : 0;
        // Received 2000 to 3000 and lost 0 to 150 gives 150 x 100 / 1150 = 13.04 %. The conversion
        // to double comes first, so a lower counter cannot wrap.
        const double denominator = (static_cast<double>(link->Received) + static_cast<double>(link->Loss)) -
                                   (static_cast<double>(pv.srt.received) + static_cast<double>(pv.srt.loss));
        if (denominator != 0) {
          f.LossPct = (static_cast<double>(link->Loss) - static_cast<double>(pv.srt.loss)) * 100 / denominator;
          f.RetransPct = (static_cast<double>(link->Retrans) - static_cast<double>(pv.srt.retrans)) * 100 / denominator;
        } else {
          f.LossPct = 0;
          f.RetransPct = 0;
        }
      }
      pv.srt = {link->Received, link->Loss, link->Retrans, link->Drop};
      pv.srtID = link->ID;
      f.RTT = link->RTT;
      f.LinkMbps = link->LinkMbps;
      // Has to follow the loss calculation, which picks the factor.
      f.RecommendedLatencyMs = recommendedLatency(f.RTT, f.LossPct);
      sample.LossPct = round1(f.LossPct);
      sample.RTT = std::round(f.RTT);
    }

    // The bitrate ceiling counts once it has been exceeded for 10 s.
    double over = 0;
    if (conf && conf->BitrateAlert && f.Kbps > 1000 * conf->BitrateAlertMbps) {
      // Marks the first tick over the ceiling; a single tick at or under it clears the mark and
      // the 10 s start again.
      if (!pv.overSince) pv.overSince = now;
      if (now - *pv.overSince >= kOverGrace) over = conf->BitrateAlertMbps;
    } else {
      pv.overSince.reset();
    }
    // The flag limits this to one event per excursion, however long it lasts.
    if (over > 0 && !pv.overAlerted) {
      pv.overAlerted = true;
      events_.Add(logger::Level::Warn,
                  common::Sprintf("feed \"%s\" is receiving %.1f Mbit/s, more than the limit of %g Mbit/s: lower "
                                  "the bitrate of its encoder",
                                  p.Name, f.Kbps / 1000, conf->BitrateAlertMbps));
    } else if (over == 0 && pv.overAlerted && !pv.overSince) {
      pv.overAlerted = false;
      events_.Add(logger::Level::Info, common::Sprintf("feed \"%s\" is below the bitrate limit again", p.Name));
    }

    // Kept because score() overwrites it. It is empty on a feed's first grading, which therefore
    // reports no event even if the grade is "bad".
    const std::string old = f.Score;
    score(f, framesErr, collapsed, over);
    f.History.push_back(sample);
    if (f.History.size() > kHealthHistory) {
      f.History.erase(f.History.begin(), f.History.end() - static_cast<std::ptrdiff_t>(kHealthHistory));
    }

    // Only the way into and out of "bad" is an event.
    if (f.Score == "bad" && old != "bad" && !old.empty()) {
      std::string reasons;
      for (const auto& r : f.Reasons) {
        if (!reasons.empty()) reasons += "; ";
        reasons += r;
      }
      events_.Add(logger::Level::Error, common::Sprintf("feed \"%s\" is unhealthy: %s", p.Name, reasons));
    } else if (f.Score == "ok" && old == "bad") {
      // Needs a direct step from "bad" to "ok"; a feed that passes through "warn" on the way
      // recovers silently.
      events_.Add(logger::Level::Info, common::Sprintf("feed \"%s\" is healthy again", p.Name));
    }
  }
  // A feed that went away starts afresh when it returns.
  std::erase_if(health_.feeds, [&](const auto& kv) { return !seen.contains(kv.first); });
  // Must go together with the feeds: a leftover entry would make a returning feed look known and
  // compare it with old counters.
  std::erase_if(prev, [&](const auto& kv) { return !seen.contains(kv.first); });
}

// Copies the feeds under the lock and builds and sends the answer without it, so a slow client
// cannot hold up the loop.
common::Task<void> Dashboard::onHealth(Context& ctx) {
  std::vector<feedHealth> copies;
  {
    std::lock_guard lock(health_.mutex);
    copies.reserve(health_.feeds.size());
    for (const auto& [name, f] : health_.feeds) copies.push_back(f);
  }
  defs::JSON feeds = defs::JSON::array();
  for (const auto& f : copies) feeds.push_back(f.MarshalJSON());
  defs::JSON out = defs::JSON::object();
  out["feeds"] = std::move(feeds);
  co_await writeJSON(ctx, 200, out);
}

}  // namespace velm::dashboard
