// Test helpers of the HLS client: an HTTP client that answers from a table,
// a pacing clock that never waits.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "common/sync.hpp"
#include "hlslib/client/client.hpp"
#include "hlslib/client/http.hpp"

namespace sundrel::testing {

// A pacing clock that moves on by exactly what a unit waits for.
class InstantClock final : public ClientClock {
 public:
  std::chrono::steady_clock::time_point Now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  common::Task<void> Sleep(std::chrono::nanoseconds d) override {
    {
      std::lock_guard lock(mutex_);
      now_ += d;
    }
    co_return;
  }

 private:
  std::mutex mutex_;
  std::chrono::steady_clock::time_point now_{};
};

// Answers requests from a table of URLs (the request URL without its
// query selects the entry, unless the full URL has one of its own), honours
// the body limit and records every request.
class FakeHTTP final : public ClientHTTP {
 public:
  struct Entry {
    int status = 200;
    std::string body;
    std::string final_url;  // a redirect happened: the URL that answered
    bool hang = false;      // never answers (until the client is closed)
  };

  void Set(const std::string& url, Entry e) { Sequence(url, {std::move(e)}); }
  // Successive answers; the last one repeats.
  void Sequence(const std::string& url, std::vector<Entry> es) {
    std::lock_guard lock(mutex_);
    table_[url] = std::move(es);
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> Ranges() {
    std::lock_guard lock(mutex_);
    return ranges_;
  }

  common::Task<common::Result<ClientHTTPResponse>> Do(ClientHTTPRequest req, size_t max_body) override {
    const std::string url = req.URL.String();
    Entry e;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(url);
      for (const auto& [k, v] : req.Header) {
        if (k == "Range") ranges_.push_back(url + " " + v);
      }
      auto it = table_.find(url);
      if (it == table_.end()) {
        common::URL bare = req.URL;
        bare.RawQuery.clear();
        it = table_.find(bare.String());
      }
      if (it == table_.end()) {
        e.status = 404;
      } else {
        e = it->second.front();
        if (it->second.size() > 1) it->second.erase(it->second.begin());
      }
    }
    if (e.hang) {
      // Two waits at once, as the program's HTTP client races each
      // request against its time-out: a cancelled request then throws
      // multiple_exceptions rather than operation_aborted.
      using namespace boost::asio::experimental::awaitable_operators;
      co_await (never_.Wait() || never_.Wait());
    }
    ClientHTTPResponse res;
    res.StatusCode = e.status;
    res.Body.assign(e.body.begin(), e.body.end());
    if (res.Body.size() > max_body) {
      res.Body.resize(max_body);
      res.BodyTruncated = true;
    }
    res.URL = e.final_url.empty() ? req.URL : *common::ParseURL(e.final_url);
    co_return res;
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<Entry>> table_;
  std::vector<std::string> requests_;
  std::vector<std::string> ranges_;
  common::Signal never_;
};

// Silences the client's download lines, which go to the standard error by
// default.
inline void Quiet(Client& c) {
  const auto quiet = [](const std::string&) {};
  c.OnDownloadPrimaryPlaylist = quiet;
  c.OnDownloadStreamPlaylist = quiet;
  c.OnDownloadSegment = quiet;
  c.OnDownloadPart = quiet;
}

}  // namespace sundrel::testing
