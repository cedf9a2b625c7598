// Many light Media over QUIC readers in one process, for fan-out
// benchmarks: each is our client on native QUIC, subscribed to the catalog
// and to tracks "0" and "1" of one path; objects are counted, never kept.
//
//   moq_readers URL FINGERPRINT VERSION N SECONDS
//
// Connects the N readers one after the other, prints "ready K" (K readers
// set up) to standard output, counts for SECONDS, then prints one JSON line:
// {"readers": K, "video": [objects of track "0" per reader], "audio": [...]}
// and closes them. Failures of the set-up go to standard error.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/blocking.hpp"
#include "common/runtime.hpp"
#include "common/url.hpp"
#include "internal/protocols/moq/client.hpp"

namespace e2e_tools::moq_readers {

namespace {

using namespace velm;
namespace pmoq = protocols::moq;

struct Reader {
  pmoq::Client client;
  std::atomic<uint64_t> video{0};
  std::atomic<uint64_t> audio{0};
};

common::Status SetUp(Reader& r, common::Runtime& rt, const common::URL& u, const std::string& fingerprint,
                     const std::string& version) {
  r.client.URL = u;
  r.client.ClientProtocols = {version};
  r.client.TLSConfig = tls::MakeConfig(fingerprint);
  r.client.Runtime = &rt;
  if (auto st = common::RunBlocking(rt, r.client.Initialize()); !st) return st;
  auto none = [](const pmoq::subgroup::SubGroup&) { return common::Ok(); };
  if (auto st = common::RunBlocking(rt, r.client.Subscribe("catalog", none)); !st) return st;
  auto video = [&r](const pmoq::subgroup::SubGroup&) {
    r.video.fetch_add(1, std::memory_order_relaxed);
    return common::Ok();
  };
  if (auto st = common::RunBlocking(rt, r.client.Subscribe("0", video)); !st) return st;
  auto audio = [&r](const pmoq::subgroup::SubGroup&) {
    r.audio.fetch_add(1, std::memory_order_relaxed);
    return common::Ok();
  };
  return common::RunBlocking(rt, r.client.Subscribe("1", audio));
}

}  // namespace

int Main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s URL FINGERPRINT VERSION N SECONDS\n", argv[0]);
    return 2;
  }
  auto u = common::ParseURL(argv[1]);
  if (!u) {
    std::fprintf(stderr, "ERR %s\n", std::string(u.error().Message()).c_str());
    return 1;
  }
  const int n = std::stoi(argv[4]);
  const int seconds = std::stoi(argv[5]);
  common::Runtime rt(4);
  std::vector<std::unique_ptr<Reader>> readers;
  for (int i = 0; i < n; ++i) {
    auto r = std::make_unique<Reader>();
    if (auto st = SetUp(*r, rt, *u, argv[2], argv[3]); !st) {
      std::fprintf(stderr, "ERR reader %d: %s\n", i, std::string(st.error().Message()).c_str());
      r->client.Close();
      break;
    }
    readers.push_back(std::move(r));
  }
  std::printf("ready %zu\n", readers.size());
  std::fflush(stdout);
  std::vector<uint64_t> video0, audio0;
  for (const auto& r : readers) {
    video0.push_back(r->video.load());
    audio0.push_back(r->audio.load());
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  auto out = nlohmann::json::object();
  out["readers"] = readers.size();
  auto video = nlohmann::json::array();
  auto audio = nlohmann::json::array();
  for (size_t i = 0; i < readers.size(); ++i) {
    video.push_back(readers[i]->video.load() - video0[i]);
    audio.push_back(readers[i]->audio.load() - audio0[i]);
  }
  out["video"] = video;
  out["audio"] = audio;
  std::puts(out.dump().c_str());
  std::fflush(stdout);
  for (auto& r : readers) r->client.Close();
  return 0;
}

}  // namespace e2e_tools::moq_readers
