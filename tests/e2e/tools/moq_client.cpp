// Our Media over QUIC client as a test peer of the server's sessions.
//
//   moq_client publish URL FINGERPRINT VERSION CATALOG.json FRAMES
//   moq_client subscribe URL FINGERPRINT VERSION OUTDIR VIDEOCOUNT
//
// publish: announces the catalog and its tracks "0" (alias 1) and "1"
// (alias 2), then sends the frames of FRAMES at their pace, over and over
// (timestamps moving on by the file's length each round) until standard
// input ends; prints "published" after the first round. FRAMES holds records
// of track (1 byte: 0 or 1), key (1 byte), presentation time (8 bytes,
// big-endian, in the track's clock: 90000 for track 0, 48000 for track 1),
// payload length (4 bytes, big-endian) and payload.
//
// subscribe: subscribes to the catalog and to tracks "0" and "1", collects
// their objects until VIDEOCOUNT came on track "0", then writes
// OUTDIR/catalog.json, OUTDIR/objects.json (one record per object:
// {"track", "type", "alias", "group", "timestamp", "size"}, in arrival
// order) and OUTDIR/video.h264 (the objects of track "0" in group order,
// their length-prefixed NAL units in Annex B).
//
// URL is "moqt://host:port/path" for native QUIC, "https://host:port/path"
// for WebTransport (FINGERPRINT then pins that server's certificate).
//
// Failures go to standard error with exit status 1.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "common/blocking.hpp"
#include "common/runtime.hpp"
#include "common/url.hpp"
#include "internal/protocols/moq/client.hpp"
#include "internal/protocols/moq/property/property.hpp"

namespace e2e_tools::moq_client {

namespace {

using namespace velm;
namespace pmoq = protocols::moq;

int Failed(std::string_view what) {
  std::fprintf(stderr, "ERR %.*s\n", static_cast<int>(what.size()), what.data());
  return 1;
}

struct Frame {
  int track = 0;
  bool key = false;
  int64_t pts = 0;
  common::SharedBytes payload;
};

std::vector<Frame> ReadFrames(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::vector<uint8_t> all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<Frame> out;
  size_t pos = 0;
  auto be = [&](size_t n) {
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v = (v << 8) | all[pos + i];
    pos += n;
    return v;
  };
  while (pos + 14 <= all.size()) {
    Frame fr;
    fr.track = all[pos];
    fr.key = all[pos + 1] != 0;
    pos += 2;
    fr.pts = static_cast<int64_t>(be(8));
    const size_t len = be(4);
    if (pos + len > all.size()) break;
    fr.payload = common::SharedBytes(
        common::Bytes(all.begin() + static_cast<ptrdiff_t>(pos), all.begin() + static_cast<ptrdiff_t>(pos + len)));
    pos += len;
    out.push_back(std::move(fr));
  }
  return out;
}

common::Status Configure(pmoq::Client& c, common::Runtime& rt, const std::string& url, const std::string& fingerprint,
                         const std::string& version) {
  auto u = common::ParseURL(url);
  if (!u) return common::Fail(u.error());
  c.URL = *u;
  if (u->Scheme == "https") c.Transport = "webtransport";
  c.ClientProtocols = {version};
  c.TLSConfig = tls::MakeConfig(fingerprint);
  c.Runtime = &rt;
  return common::RunBlocking(rt, c.Initialize());
}

int Publish(const std::string& url, const std::string& fingerprint, const std::string& version,
            const std::string& catalog_path, const std::string& frames_path) {
  std::ifstream cf(catalog_path);
  const std::string catalog((std::istreambuf_iterator<char>(cf)), std::istreambuf_iterator<char>());
  const std::vector<Frame> frames = ReadFrames(frames_path);
  if (frames.empty()) return Failed("no frames");

  common::Runtime rt(2);
  pmoq::Client c;
  if (auto st = Configure(c, rt, url, fingerprint, version); !st) return Failed(st.error().Message());
  auto answered = boost::asio::co_spawn(rt.MakeStrand(), c.Publish("catalog", 0, {}), boost::asio::use_future);
  const common::SharedBytes text(common::Bytes(catalog.begin(), catalog.end()));
  if (auto st = common::RunBlocking(rt, c.WriteSubGroup(0, 0, {}, {text})); !st) return Failed(st.error().Message());
  if (auto st = answered.get(); !st) return Failed(st.error().Message());
  for (uint64_t alias : {1, 2}) {
    if (auto st = common::RunBlocking(rt, c.Publish(std::to_string(alias - 1), alias, {})); !st) {
      return Failed(st.error().Message());
    }
  }

  std::mutex m;
  std::condition_variable cv;
  bool stop = false;
  std::thread([&] {
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    std::lock_guard lock(m);
    stop = true;
    cv.notify_all();
  }).detach();

  // The length of one round: from the first time to the last, plus a
  // video frame (at 30 a second).
  auto time_90k = [](const Frame& f) { return f.track == 0 ? f.pts : f.pts * 90000 / 48000; };
  int64_t first_90k = time_90k(frames.front());
  int64_t last_90k = first_90k;
  for (const auto& f : frames) {
    first_90k = std::min(first_90k, time_90k(f));
    last_90k = std::max(last_90k, time_90k(f));
  }
  const int64_t round_90k = last_90k - first_90k + 3000;
  uint64_t groups[2] = {0, 0};
  const auto start = std::chrono::steady_clock::now();
  for (int64_t round = 0;; ++round) {
    for (const auto& f : frames) {
      const int64_t shift = f.track == 0 ? round * round_90k : round * round_90k * 48000 / 90000;
      const int64_t pts = f.pts + shift;
      const int64_t at_90k = (f.track == 0 ? pts : pts * 90000 / 48000) - first_90k;
      {
        std::unique_lock lock(m);
        if (cv.wait_until(lock, start + std::chrono::microseconds(at_90k * 1000 / 90), [&] { return stop; })) {
          c.Close();
          return 0;
        }
      }
      const uint64_t alias = static_cast<uint64_t>(f.track) + 1;
      auto st = common::RunBlocking(
          rt, c.WriteSubGroup(alias, groups[f.track]++, {pmoq::property::Timestamp{pts}}, {f.payload}));
      if (!st) return Failed(st.error().Message());
    }
    if (round == 0) {
      std::puts("published");
      std::fflush(stdout);
    }
  }
}

struct Object {
  int track = 0;
  uint8_t type = 0;
  uint64_t alias = 0;
  uint64_t group = 0;
  int64_t timestamp = 0;
  common::Bytes payload;
};

int Subscribe(const std::string& url, const std::string& fingerprint, const std::string& version,
              const std::string& outdir, size_t video_count) {
  common::Runtime rt(2);
  pmoq::Client c;
  if (auto st = Configure(c, rt, url, fingerprint, version); !st) return Failed(st.error().Message());

  std::mutex m;
  std::condition_variable cv;
  std::string catalog;
  std::vector<Object> objects;
  size_t videos = 0;
  auto st = common::RunBlocking(rt, c.Subscribe("catalog", [&](const pmoq::subgroup::SubGroup& sg) {
    std::lock_guard lock(m);
    const auto v = sg.Objects.front().Payload.View();
    catalog.assign(v.begin(), v.end());
    cv.notify_all();
    return common::Ok();
  }));
  if (!st) return Failed(st.error().Message());
  {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(30), [&] { return !catalog.empty(); })) return Failed("no catalog");
  }
  for (int track : {0, 1}) {
    st = common::RunBlocking(rt, c.Subscribe(std::to_string(track), [&, track](const pmoq::subgroup::SubGroup& sg) {
      Object o;
      o.track = track;
      o.type = sg.Header.Type();
      o.alias = sg.Header.TrackAlias;
      o.group = sg.Header.GroupID;
      o.timestamp = pmoq::property::FindTimestamp(sg.Objects.front().Properties).value_or(-1);
      const auto v = sg.Objects.front().Payload.View();
      o.payload.assign(v.begin(), v.end());
      std::lock_guard lock(m);
      if (track == 0) ++videos;
      objects.push_back(std::move(o));
      cv.notify_all();
      return common::Ok();
    }));
    if (!st) return Failed(st.error().Message());
  }
  {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return videos >= video_count; })) {
      return Failed("too few video objects: " + std::to_string(videos));
    }
  }
  c.Close();

  std::lock_guard lock(m);
  std::ofstream(outdir + "/catalog.json") << catalog;
  auto list = nlohmann::json::array();
  std::vector<const Object*> video;
  for (const auto& o : objects) {
    list.push_back({{"track", o.track},
                    {"type", o.type},
                    {"alias", o.alias},
                    {"group", o.group},
                    {"timestamp", o.timestamp},
                    {"size", o.payload.size()}});
    if (o.track == 0) video.push_back(&o);
  }
  std::ofstream(outdir + "/objects.json") << list.dump();
  std::sort(video.begin(), video.end(), [](const Object* a, const Object* b) { return a->group < b->group; });
  std::ofstream h264(outdir + "/video.h264", std::ios::binary);
  static const char kStart[] = {0, 0, 0, 1};
  for (const Object* o : video) {
    size_t pos = 0;
    while (pos + 4 <= o->payload.size()) {
      const size_t len = (size_t{o->payload[pos]} << 24) | (size_t{o->payload[pos + 1]} << 16) |
                         (size_t{o->payload[pos + 2]} << 8) | o->payload[pos + 3];
      pos += 4;
      if (pos + len > o->payload.size()) return Failed("bad NAL unit length");
      h264.write(kStart, 4);
      h264.write(reinterpret_cast<const char*>(o->payload.data() + pos), static_cast<std::streamsize>(len));
      pos += len;
    }
  }
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc == 7 && std::string(argv[1]) == "publish") return Publish(argv[2], argv[3], argv[4], argv[5], argv[6]);
  if (argc == 7 && std::string(argv[1]) == "subscribe") {
    return Subscribe(argv[2], argv[3], argv[4], argv[5], std::stoul(argv[6]));
  }
  std::fprintf(stderr,
               "usage: moq_client publish URL FINGERPRINT VERSION CATALOG.json FRAMES\n"
               "       moq_client subscribe URL FINGERPRINT VERSION OUTDIR VIDEOCOUNT\n");
  return 2;
}

}  // namespace e2e_tools::moq_client
