/*
 * Checks which keys the source and destination records write, and in what order, by letting a
 * separate JSON reader parse the dumped text. KeysByPython writes the text and a short script to
 * temporary files, runs python3 on them and returns the keys as one line. The test compares that
 * line for several type-specific records, then checks a few values directly.
 */
#include "internal/defs/api_sources.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

namespace velm::defs {
namespace {

// The keys of the top-level object and of its "typeSpecific" and "conf"
// objects, as python3's json reads them: "a,b,c|x,y|z".
std::string KeysByPython(const JSON& j) {
  // The process id keeps test processes that run at the same time apart. Calls within one process
  // reuse the same names, so they must not overlap.
  const auto base = std::filesystem::temp_directory_path() / ("api_sources_" + std::to_string(::getpid()));
  // The stream is a temporary that closes at the end of the statement, so the file is complete
  // before python3 opens it.
  std::ofstream(base.string() + ".json") << j.dump();
  std::ofstream(base.string() + ".py") << "import json, sys\n"
                                          "d = json.load(open(sys.argv[1]))\n"
                                          "ks = lambda o: ','.join(o.keys()) if isinstance(o, dict) else str(o)\n"
                                          "print(ks(d) + '|' + ks(d['typeSpecific']) + '|' + ks(d.get('conf')))\n";
  // If python3 cannot be run or the script fails, nothing reaches its standard output and the
  // result is empty, which makes the comparison in the test fail.
  FILE* p = ::popen(("python3 " + base.string() + ".py " + base.string() + ".json").c_str(), "r");
  std::string out;
  char buf[4096];
  while (p != nullptr && std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
  if (p != nullptr) ::pclose(p);
  std::filesystem::remove(base.string() + ".json");
  std::filesystem::remove(base.string() + ".py");
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

TEST(APISources, KeysInOrder) {
  APIStaticSource s;
  s.State = "running";
  s.Type = "rtspSource";
  s.TypeSpecific = APIStaticSourceTypeSpecificRTSP{};
  EXPECT_EQ(KeysByPython(s.MarshalJSON()),
            "created,state,lastError,type,typeSpecific|remoteAddr,transport,inboundBytes,inboundRTPPackets,"
            "inboundRTPPacketsLost,inboundRTPPacketsInError,inboundRTPPacketsJitter,inboundRTCPPackets,"
            "inboundRTCPPacketsInError,outboundBytes,outboundRTPPackets,outboundRTCPPackets|None");
  // With no type-specific record the key stays and its value is null, which the script prints as
  // "None". A source has no "conf" key at all, and that prints "None" too.
  s.TypeSpecific = std::monostate{};
  EXPECT_EQ(KeysByPython(s.MarshalJSON()), "created,state,lastError,type,typeSpecific|None|None");

  APIForwardDest d;
  d.ID = common::UUID::New();
  d.Pos = 2;
  d.State = "forwarding";
  d.Type = "webRTC";
  d.Protocol = "whips";
  d.Conf.Dest = "whips://h/p/whip";
  d.TypeSpecific = APIForwardDestTypeSpecificWebRTC{};
  EXPECT_EQ(KeysByPython(d.MarshalJSON()),
            "id,pos,created,state,lastError,outboundBytes,type,typeSpecific,conf,protocol|"
            "remoteAddr,peerConnectionEstablished,localCandidate,remoteCandidate,inboundBytes,inboundRTPPackets,"
            "inboundRTPPacketsLost,inboundRTPPacketsJitter,inboundRTCPPackets,outboundBytes,outboundRTPPackets,"
            "outboundRTCPPackets,outboundFramesDiscarded|dest,destFingerprint,moqTransport,whipBearerToken");

  // The SRT record of destinations: the statistics of sources, then one more.
  APIStaticSource srt_source;
  srt_source.TypeSpecific = APIStaticSourceTypeSpecificSRT{};
  d.TypeSpecific = APIForwardDestTypeSpecificSRT{};
  const std::string source_keys = KeysByPython(srt_source.MarshalJSON());
  const std::string dest_keys = KeysByPython(d.MarshalJSON());
  // Returns the part between the two bars. For "a,b|x,y|z" the bars are at 3 and 7, so it takes 7
  // - 3 - 1 = 3 characters from position 4: "x,y".
  const auto mid = [](const std::string& s) {
    const size_t a = s.find('|');
    return s.substr(a + 1, s.find('|', a + 1) - a - 1);
  };
  EXPECT_EQ(mid(dest_keys), mid(source_keys) + ",outboundFramesDiscarded");
  // Five top-level keys give 4 commas. The remote address followed by 53 statistics gives 53 more,
  // and the "None" for "conf" adds none.
  EXPECT_EQ(std::count(source_keys.begin(), source_keys.end(), ','), 4 + 53);

  const JSON j = d.MarshalJSON();
  EXPECT_EQ(j["id"], d.ID.String());
  // The value was never set, so this shows that even a zero is written as a floating-point number
  // and not as an integer.
  EXPECT_EQ(j["typeSpecific"]["msRTT"].is_number_float(), true);
  APIForwardDestList list;
  list.Items = {d, d};
  EXPECT_EQ(list.MarshalJSON()["items"].size(), 2u);
}

}  // namespace
}  // namespace velm::defs
