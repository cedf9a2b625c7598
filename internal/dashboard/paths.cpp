// The stream paths page: the configured paths, and adding, relabelling and
// removing them and their stream keys; and the operations through which
// every page changes paths and global settings: live first, then in the
// configuration file.
#include "internal/dashboard/paths.hpp"

#include <re2/re2.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/blocking.hpp"
#include "common/format.hpp"
#include "common/local_time.hpp"
#include "common/random.hpp"
#include "common/url.hpp"
#include "internal/conf/conf.hpp"
#include "internal/conf/inputs.hpp"
#include "internal/conf/jsonwrapper/jsonwrapper.hpp"
#include "internal/conf/path_name.hpp"
#include "internal/conf/unicode.hpp"
#include "internal/dashboard/dashboard.hpp"
#include "internal/dashboard/pathsfile.hpp"

namespace velm::dashboard {

namespace httpp = protocols::httpp;

namespace {

// Bytes above this are thrown away, so that each of the 57 characters is
// taken by exactly 4 of the bytes kept.
constexpr unsigned kLastFairByte = 4 * kPublishKeyAlphabet.size() - 1;

// Shown in place of a track list when the slate comes from a file, since the tracks are then not
// listed in the configuration entry that configuredPaths reads.
constexpr std::string_view kSlateFromTracks = "the same video and audio format as when the slate was enabled";

// The paths that are no configured paths of the page.
bool listed(std::string_view name) { return !name.starts_with("~") && !conf::IsAllName(name) && name != "multiview"; }

// The last element of a file path, Windows' separators included.
std::string baseName(std::string_view p) {
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  // Both separators count on every platform: "C:\media\clip.mp4" gives "clip.mp4" and
  // "/media/show/" gives "show". A text of separators alone ends up empty.
  const size_t slash = p.find_last_of("/\\");
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// The modification time of the slate picture, "custom" when it cannot be
// read.
std::string slateStamp(const std::string& file) {
  // No slate gives an empty stamp, so a page can tell "none" from a picture whose time is unknown.
  // Otherwise the text changes whenever the file's modification time does.
  if (file.empty()) return {};
  std::error_code ec;
  // The error_code form does not throw, so one missing picture cannot break the whole list of
  // paths.
  const auto t = std::filesystem::last_write_time(file, ec);
  if (ec) return "custom";
  // The file clock may have another epoch and tick than the system clock, so the time is converted
  // first and then cast to the tick that LocalTime takes.
  const auto sys = std::chrono::file_clock::to_sys(t);
  return common::LocalTime::In(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys)).RFC3339Nano();
}

// Cuts toward zero: 1.9 ms gives 1 and -1.9 ms gives -1.
int64_t wholeMs(std::chrono::nanoseconds d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); }

// A query that cannot be parsed and one without "name" both give an empty name; the caller cannot
// tell them apart.
std::string queryName(const httpp::Request& r) {
  auto q = common::ParseQuery(r.URL.RawQuery);
  if (!q) return {};
  return common::QueryValue(*q, "name").value_or("");
}

}  // namespace

// Two kinds of keys: those set directly are there even when empty, those set through `optional`
// are left out when empty. A reader of the JSON must take a missing key as an empty text.
defs::JSON streamPath::MarshalJSON() const {
  defs::JSON j = defs::JSON::object();
  auto optional = [&j](const char* key, const std::string& v) {
    if (!v.empty()) j[key] = v;
  };
  j["name"] = Name;
  j["label"] = Label;
  j["source"] = Source;
  j["publishKey"] = PublishKey;
  j["edge"] = Edge;
  j["srtBuffer"] = SRTBuffer;
  j["placeholder"] = Placeholder;
  j["placeholderTracks"] = PlaceholderTracks;
  j["record"] = Record;
  j["ndi"] = NDI;
  j["ndiName"] = NDIName;
  j["ndiFormat"] = NDIFormat;
  j["ndiOfflineHold"] = NDIOfflineHold;
  j["ndiAudioDelay"] = NDIAudioDelay;
  j["ndiBackup"] = NDIBackup;
  j["ndiSlateOn"] = NDISlateOn;
  j["ndiSlateTitle"] = NDISlateTitle;
  j["ndiSlateText"] = NDISlateText;
  j["ndiInput"] = NDIInput;
  optional("captureVideo", CaptureVideo);
  optional("captureAudio", CaptureAudio);
  optional("captureFormat", CaptureFormat);
  optional("mediaInput", MediaInput);
  optional("encodeQuality", EncodeQuality);
  optional("encodeCodec", EncodeCodec);
  optional("encodeSize", EncodeSize);
  optional("encodeFPS", EncodeFPS);
  j["kind"] = Kind;
  j["ndiSlate"] = NDISlate;
  optional("clusterPin", ClusterPin);
  // Written only when true; a missing key means false.
  if (ClusterSpare) j["clusterSpare"] = true;
  optional("ndiInputAudio", NDIInputAudio);
  j["audioOffsetMs"] = AudioOffsetMs;
  optional("soundOutput", SoundOutput);
  j["soundOutputDelayMs"] = SoundOutputDelayMs;
  j["soundOutputGain"] = SoundOutputGain;
  j["soundOutputMono"] = SoundOutputMono;
  return j;
}

std::string durationText(std::chrono::nanoseconds d) { return common::FormatDuration(d); }

// Built once, on first use, and shared by all later calls; the initialization of a function's
// static is thread-safe. The pattern ignores case, and \b keeps short words such as "sdi" from
// matching inside longer ones.
const re2::RE2& sdiDeviceRe() {
  static const re2::RE2 re(
      "(?i)decklink|blackmagic|ultrastudio|intensity|\\baja\\b|magewell|\\bsdi\\b|deltacast|bluefish|stream labs");
  return re;
}

// The order decides when several inputs are set: the name prefix wins over every setting, then
// NDI, media file, video capture and audio capture. A video device "DeckLink Mini" gives "sdi",
// "USB Webcam" gives "camera", and a path with both video and audio capture is never "audio". A
// path without an input of its own has an empty kind.
std::string pathKind(std::string_view name, const conf::Path& p) {
  if (name.starts_with("phone/")) return "phone";
  if (!p.NDIInput.empty()) return "ndi";
  if (!p.MediaInput.empty()) return "media";
  if (!p.CaptureVideo.empty()) return re2::RE2::PartialMatch(p.CaptureVideo, sdiDeviceRe()) ? "sdi" : "camera";
  if (!p.CaptureAudio.empty()) return "audio";
  return {};
}

std::string describeTracks(const std::vector<conf::AlwaysAvailableTrack>& tracks) {
  std::string out;
  for (const auto& t : tracks) {
    if (!out.empty()) out += ", ";
    out += t.Codec.Value;
    // A sample rate of 0 marks a track without audio details. A track "H264" with rate 0 and a
    // track "Opus" with 48000 and 2 channels give "H264, Opus 48000 Hz 2ch".
    if (t.SampleRate != 0) out += common::Sprintf(" %d Hz %dch", t.SampleRate, t.ChannelCount);
  }
  return out;
}

// Joins two views of the configuration: OptionalPaths says which entries were configured, Paths
// holds their resolved values. Only names found in both are listed, and the values come from the
// resolved side, so inherited settings show too. Without any entries the list is empty.
std::vector<streamPath> configuredPaths(const conf::Conf& c) {
  std::vector<streamPath> out;
  if (!c.OptionalPaths) return out;
  out.reserve(c.OptionalPaths->size());
  for (const auto& [name, entry] : *c.OptionalPaths) {
    if (!listed(name)) continue;
    const auto it = c.Paths.find(name);
    if (it == c.Paths.end()) continue;
    const conf::Path& p = it->second;
    streamPath s;
    s.Name = name;
    s.Label = p.Label;
    // A path counts as an edge path only while the global edge setting is on as well. With it off,
    // the path shows its own source again.
    s.Edge = p.Edge && c.Edge;
    s.Source = s.Edge ? "edge" : p.Source;
    s.PublishKey = p.PublishKey;
    s.SRTBuffer = durationText(p.SRTBuffer);
    s.Placeholder = p.AlwaysAvailable;
    // With the placeholder off, PlaceholderTracks stays empty even if tracks are still configured.
    if (s.Placeholder) {
      s.PlaceholderTracks =
          p.AlwaysAvailableFile.empty() ? describeTracks(p.AlwaysAvailableTracks) : std::string(kSlateFromTracks);
    }
    s.Record = p.Record;
    s.NDI = p.NDI;
    s.NDIName = conf::NDISourceName(c, name);
    s.NDIFormat = p.NDIFormat;
    s.NDIOfflineHold = durationText(p.NDIOfflineHold);
    s.NDIAudioDelay = durationText(p.NDIAudioDelay);
    s.NDIBackup = p.NDIBackup;
    s.NDISlateOn = p.NDISlateOn;
    s.NDISlateTitle = p.NDISlateTitle;
    s.NDISlateText = p.NDISlateText;
    s.NDIInput = p.NDIInput;
    s.CaptureVideo = p.CaptureVideo;
    s.CaptureAudio = p.CaptureAudio;
    s.CaptureFormat = p.CaptureFormat;
    s.Kind = pathKind(name, p);
    // Only the file's last element goes to the page, not its folder. The test is on the kind, so a
    // "phone/" path or one with an NDI input shows no media file even if one is set.
    if (s.Kind == "media") s.MediaInput = baseName(p.MediaInput);
    s.EncodeQuality = p.EncodeQuality;
    s.EncodeCodec = p.EncodeCodec;
    s.EncodeSize = p.EncodeSize;
    s.EncodeFPS = p.EncodeFPS;
    s.NDISlate = slateStamp(p.NDISlate);
    s.ClusterPin = p.ClusterPin;
    s.ClusterSpare = p.ClusterSpare;
    s.NDIInputAudio = p.NDIInputAudio;
    s.AudioOffsetMs = wholeMs(p.AudioOffset);
    s.SoundOutput = p.SoundOutput;
    s.SoundOutputDelayMs = wholeMs(p.SoundOutputDelay);
    s.SoundOutputGain = p.SoundOutputGain;
    s.SoundOutputMono = p.SoundOutputMono;
    out.push_back(std::move(s));
  }
  // The entries come in byte order already (a map of texts).
  return out;
}

common::Status checkLabel(std::string_view label) {
  // Counts characters, not bytes, so an accented letter stored in two bytes uses up one place. A
  // label of exactly kMaxLabel characters passes, and so does an empty one.
  if (conf::unicode::RuneCount(label) > kMaxLabel) {
    return common::Fail(common::Sprintf("the label can be at most %d characters long", kMaxLabel));
  }
  return common::Ok();
}

// The values go through JSON text and the configuration's own decoder, so a field set from a page
// is read by the same rules as one decoded from the configuration's JSON. A decoding error comes
// back before anything has been changed.
common::Result<conf::OptionalPath> optionalPath(const nlohmann::json& values) {
  conf::OptionalPath patch;
  if (auto st = conf::jsonwrapper::Decode(conf::jsonwrapper::Dump(values), patch); !st) return common::Fail(st.error());
  return patch;
}

// Draws bytes until the key has its full length. The source must keep giving bytes up to 227, or
// the loop does not end; taking it as a parameter lets a caller supply a fixed sequence.
std::string generatePublishKey(const std::function<uint8_t()>& next_byte) {
  std::string key;
  key.reserve(kPublishKeyLength);
  while (key.size() < kPublishKeyLength) {
    const uint8_t b = next_byte();
    // With 57 characters the last byte kept is 4 * 57 - 1 = 227. Byte 200 gives index 200 % 57 =
    // 29, while 230 is skipped: taking it would make the first 28 characters more likely than the
    // rest.
    if (b > kLastFairByte) continue;
    key += kPublishKeyAlphabet[b % kPublishKeyAlphabet.size()];
  }
  return key;
}

common::Result<std::string> generatePublishKey() {
  // Bytes are drawn in batches; about one in nine is thrown away.
  std::array<uint8_t, 64> batch{};
  // Starting at the end makes the first call fill the batch, so the zeros it is initialized with
  // are never used for a key.
  size_t next = batch.size();
  return generatePublishKey([&]() {
    if (next == batch.size()) {
      common::RandomBytes(batch);
      next = 0;
    }
    return batch[next++];
  });
}

// Reads three known keys and ignores others. A missing key keeps its default, and a body of `null`
// counts as a request with nothing set; any other value that is not an object is a type error. The
// names passed to DecodeAt tell the error which field was wrong.
common::Result<pathRequest> decodePathRequest(std::string_view body) {
  auto value = conf::jsonwrapper::Parse(body);
  if (!value) return common::Fail(value.error());
  pathRequest r;
  if (value->is_null()) return r;
  if (!value->is_object()) return common::Fail(conf::jsonwrapper::detail::TypeError(*value, "", "pathRequest"));
  if (const auto it = value->find("name"); it != value->end()) {
    if (auto st = conf::jsonwrapper::detail::DecodeAt(*it, r.name, "name"); !st) return common::Fail(st.error());
  }
  if (const auto it = value->find("label"); it != value->end()) {
    if (auto st = conf::jsonwrapper::detail::DecodeAt(*it, r.label, "label"); !st) return common::Fail(st.error());
  }
  if (const auto it = value->find("remove"); it != value->end()) {
    if (auto st = conf::jsonwrapper::detail::DecodeAt(*it, r.remove, "remove"); !st) return common::Fail(st.error());
  }
  return r;
}

// ---- the operations of every page ----

dashboardParent::fileStep Dashboard::fileStep(std::string told,
                                              std::function<common::Status(const std::string&)> edit) {
  // Without a configuration file there is nothing to save; the empty function tells the parent to
  // skip the step.
  if (ConfPath.empty()) return {};
  // The step holds its own copies of the file name, the text and the edit, and no pointer to the
  // dashboard. It has to: the core may run it after the dashboard that made it has closed.
  return [file = ConfPath, told = std::move(told), edit = std::move(edit)]() -> common::Status {
    common::Status st = [&] {
      // The lock covers the whole edit, so two changes cannot both read the old file and then
      // overwrite each other. The inner lambda ends the lock before the error text is built.
      std::lock_guard lock(confFileMutex());
      return edit(file);
    }();
    // The change is already live when this fails, so `told` has to say so: "the path was added,
    // but could not be saved to", then the file and the cause.
    if (!st) return common::Fail(common::Errorf("%s %s: %w", told, file, st.error()));
    return st;
  };
}

// Wraps an edit of the parsed file in a read and a write, all under the lock of fileStep. The file
// is read when the step runs, not when it is made, so edits made in between are kept.
dashboardParent::fileStep Dashboard::pathsStep(std::string told, std::function<common::Status(pathsFile&)> edit) {
  return fileStep(std::move(told), [edit = std::move(edit)](const std::string& file) -> common::Status {
    auto f = readPathsFile(file);
    if (!f) return common::Fail(f.error());
    // A failed edit returns before the write, so the file on disk stays as it was, even if the
    // edit had already altered part of `f`.
    if (auto st = edit(*f); !st) return st;
    return f->write();
  });
}

common::Task<common::Status> Dashboard::addPathCtx(std::string name, nlohmann::json values) {
  if (auto st = conf::IsValidPathName(name); !st)
    co_return common::Fail(common::Errorf("invalid path name: %w", st.error()));
  // Gives a clear message for a duplicate early on. It looks at a snapshot, which another task may
  // outdate before the core takes the change, so the answer of APIConfigPathsAdd still counts.
  if (auto c = Parent->APIConfigSnapshot(); c && c->OptionalPaths && c->OptionalPaths->contains(name)) {
    co_return common::Fail(common::Sprintf("path '%s' already exists", name));
  }
  auto patch = optionalPath(values);
  if (!patch) co_return common::Fail(patch.error());
  // The values are moved into the step only here, after optionalPath has read them. The live patch
  // and the file entry thus come from the same values.
  auto save = pathsStep("the path was added, but could not be saved to",
                        [name, values = std::move(values)](pathsFile& f) { return f.add(name, values); });
  co_return co_await Parent->APIConfigPathsAdd(name, std::move(*patch), std::move(save));
}

// `live` and `file` are separate because the two sides can differ for one change: removing a
// stream key sets it to "" in the running configuration but passes null for the file, which drops
// the line. `live` is decoded first, so a bad value stops the change before the core is asked.
common::Task<common::Status> Dashboard::setPathFieldsCtx(std::string name, nlohmann::json live, nlohmann::json file) {
  auto patch = optionalPath(live);
  if (!patch) co_return common::Fail(patch.error());
  auto save = pathsStep("the change was applied, but could not be saved to",
                        [name, file = std::move(file)](pathsFile& f) -> common::Status {
                          if (!file.is_object()) return common::Ok();
                          for (const auto& [key, value] : file.items()) {
                            // The first field that fails ends the edit, and pathsStep then writes
                            // none of them: the fields are saved together or not at all.
                            if (auto st = f.setField(name, key, value); !st) return st;
                          }
                          return common::Ok();
                        });
  co_return co_await Parent->APIConfigPathsPatch(name, std::move(*patch), std::move(save));
}

common::Task<common::Status> Dashboard::setPathLabel(std::string name, std::string label) {
  nlohmann::json values = nlohmann::json::object();
  values["label"] = std::move(label);
  // A label is the same live and in the file, so one object serves as both.
  co_return co_await setPathFieldsCtx(std::move(name), values, values);
}

// Does not check that the path exists; that answer comes from the core. The file entry is removed
// only after the live path is gone.
common::Task<common::Status> Dashboard::removePath(std::string name) {
  auto save =
      pathsStep("the path was removed, but could not be removed from", [name](pathsFile& f) { return f.remove(name); });
  co_return co_await Parent->APIConfigPathsDelete(name, std::move(save));
}

namespace {

// What a change of global settings left for the request that waits on it.
struct globalChange {
  // Shared by the waiting request and the running change, whichever of them ends last. `taken` has
  // its own shared pointer because it is also handed to the parent.
  std::shared_ptr<common::Signal> taken = std::make_shared<common::Signal>();
  common::Signal done;
  common::Status result = common::Ok();
};

// The change, with its file step. It needs nothing of the dashboard that
// asked, which the change's own reload may close and replace meanwhile (its
// password, or what it is built on); the file step then still follows.
common::Task<void> runGlobalChange(common::Task<common::Status> change, std::shared_ptr<globalChange> state) {
  // The result must be stored before `done` is set: the waiting request reads it as soon as it
  // sees the signal.
  state->result = co_await std::move(change);
  state->done.Set();
}

}  // namespace

common::Task<common::Status> Dashboard::applyAndSave(std::map<std::string, std::string> values, bool save) {
  dashboardParent::fileStep step;
  if (save) {
    // The lambda copies `values`, since the original is moved into the call below.
    step = fileStep("changes were applied, but could not be saved to",
                    [values](const std::string& file) { return saveToFile(file, values); });
  }
  co_return co_await applyAndSave(std::move(values), std::move(step));
}

common::Task<common::Status> Dashboard::applyAndSave(std::map<std::string, std::string> values,
                                                     dashboardParent::fileStep save) {
  using namespace boost::asio::experimental::awaitable_operators;
  nlohmann::json all = nlohmann::json::object();
  for (const auto& [key, raw] : values) {
    // Each value is JSON text: "true" becomes a boolean and "\"abc\"" a string. The first one that
    // cannot be parsed ends the call with nothing applied.
    auto v = conf::jsonwrapper::Parse(raw);
    if (!v) co_return common::Fail(v.error());
    all[key] = nlohmann::json(*v);
  }
  conf::OptionalGlobal patch;
  if (auto st = conf::jsonwrapper::Decode(conf::jsonwrapper::Dump(all), patch); !st) co_return st;
  auto state = std::make_shared<globalChange>();
  auto change = Parent->APIConfigGlobalPatchTaken(std::move(patch), state->taken, std::move(save));
  // The change runs detached on a strand of its own, so it goes on when the request that asked for
  // it is cancelled or its dashboard closes. Awaiting it here directly would tie it to the
  // request.
  common::asio::co_spawn(Runtime->MakeStrand(), runGlobalChange(std::move(change), state), common::asio::detached);
  auto closing = closing_;
  // Ends on whichever comes first. Waiting for `done` alone could hold up the closing of the
  // dashboard while the change's reload waits to close it. After this line only local variables
  // are used.
  co_await (state->done.Wait() || closing->Wait());
  // Tested first, so that when both signals are set the request gets the real result, errors of
  // the file step included.
  if (state->done.IsSet()) co_return state->result;
  // This dashboard closes while the change runs. Taken before: the change's
  // own reload closes it, so the change went through (and its file step
  // follows).
  if (state->taken->IsSet()) co_return common::Ok();
  co_return common::Fail("the dashboard is restarting: the change is still on its way, check it when it is back");
}

// ---- the page ----

void Dashboard::routesPaths(httpp::RouterGroup& g) {
  // The routes that change something pass true as the last argument; the listing does not.
  route(g, "GET", "/streampaths", &Dashboard::onStreamPathsList);
  route(g, "POST", "/streampaths", &Dashboard::onStreamPathsAdd, true);
  route(g, "PATCH", "/streampaths", &Dashboard::onStreamPathsPatch, true);
  route(g, "DELETE", "/streampaths", &Dashboard::onStreamPathsDelete, true);
  route(g, "POST", "/streampaths/key", &Dashboard::onStreamPathsKey, true);
  route(g, "POST", "/streampaths/placeholder", &Dashboard::onStreamPathsPlaceholder, true);
}

// When this returns nothing, the 400 answer has already been written, so a caller must just return
// and not write a second one. Bodies are read up to kMaxJSONBody.
common::Task<std::optional<pathRequest>> Dashboard::readPathRequest(Context& ctx) {
  auto body = co_await httpp::ReadAll(*ctx.Req.Body, kMaxJSONBody);
  if (!body) {
    co_await writeError(ctx, 400, body.error());
    co_return std::nullopt;
  }
  auto req = decodePathRequest(*body);
  if (!req) {
    co_await writeError(ctx, 400, req.error());
    co_return std::nullopt;
  }
  co_return std::move(*req);
}

common::Task<void> Dashboard::onStreamPathsList(Context& ctx) {
  defs::JSON items = defs::JSON::array();
  // Before there is a running configuration the answer is still 200, with an empty list.
  if (auto c = Parent->APIConfigSnapshot()) {
    for (const auto& p : configuredPaths(*c)) items.push_back(p.MarshalJSON());
  }
  defs::JSON out = defs::JSON::object();
  out["items"] = std::move(items);
  // The per-path cluster information comes with the cluster node.
  out["cluster"] = nullptr;
  co_await writeJSON(ctx, 200, out);
}

common::Task<void> Dashboard::onStreamPathsAdd(Context& ctx) {
  auto req = co_await readPathRequest(ctx);
  if (!req) co_return;
  const std::string name = std::string(conf::unicode::TrimSpace(req->name));
  std::string label = std::string(conf::unicode::TrimSpace(req->label));
  // The name stands in for an empty label: " cam1 " without a label gives name and label "cam1".
  // The length check comes after this, so it covers a name used as the label as well.
  if (label.empty()) label = name;
  if (auto st = checkLabel(label); !st) {
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  nlohmann::json values = nlohmann::json::object();
  values["label"] = label;
  if (auto st = co_await addPathCtx(name, std::move(values)); !st) {
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  // Logged only after the core's answer and the file step have both succeeded. A path that is live
  // but could not be saved gets the error answer and no event.
  Log(logger::Level::Info, "path '%s' added by %s", name, ctx.Req.RemoteAddr);
  events_.Add(logger::Level::Info, common::Sprintf("path \"%s\" (%s) added", name, label));
  co_await writeOK(ctx);
}

common::Task<void> Dashboard::onStreamPathsPatch(Context& ctx) {
  auto req = co_await readPathRequest(ctx);
  if (!req) co_return;
  // Unlike when adding, an empty label stays empty here. The name is used exactly as sent, without
  // trimming.
  const std::string label = std::string(conf::unicode::TrimSpace(req->label));
  if (auto st = checkLabel(label); !st) {
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  if (auto st = co_await setPathLabel(req->name, label); !st) {
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  co_await writeOK(ctx);
}

common::Task<void> Dashboard::onStreamPathsDelete(Context& ctx) {
  // The name comes from the query, not from a body: "?name=cam1" removes "cam1".
  const std::string name = queryName(ctx.Req);
  if (auto st = co_await removePath(name); !st) {
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  Log(logger::Level::Info, "path '%s' removed by %s", name, ctx.Req.RemoteAddr);
  events_.Add(logger::Level::Info, common::Sprintf("path \"%s\" removed", name));
  co_await writeOK(ctx);
}

common::Task<void> Dashboard::onStreamPathsKey(Context& ctx) {
  auto req = co_await readPathRequest(ctx);
  if (!req) co_return;
  auto c = Parent->APIConfigSnapshot();
  std::optional<streamPath> path;
  if (c) {
    // Searches the page's own list, so names the page does not show, such as "multiview", are
    // reported as not found.
    for (auto& p : configuredPaths(*c)) {
      if (p.Name == req->name) path = std::move(p);
    }
  }
  // Also covers a missing configuration, so `c` is set from here on. The lookup below always finds
  // the name, because configuredPaths lists only names that are in Paths. `c` keeps the
  // configuration alive while `resolved` refers into it.
  if (!path) {
    co_await writeError(ctx, 400, common::Error(common::Sprintf("path '%s' not found", req->name)));
    co_return;
  }
  // Encoders publish to the path itself, or to the VPS edge that it reads.
  const auto& resolved = c->Paths.find(req->name)->second;
  if (resolved.Source != "publisher" && !path->Edge) {
    co_await writeError(ctx, 400, common::Error("a stream key can only be used when encoders publish to the path"));
    co_return;
  }
  std::string key;
  nlohmann::json live = nlohmann::json::object();
  nlohmann::json file = nlohmann::json::object();
  // Removing the key leaves `key` empty, so the answer carries "publishKey": "" and the page can
  // show that there is none.
  if (req->remove) {
    live["publishKey"] = "";
    file["publishKey"] = nullptr;  // the line leaves the file
  } else {
    // The new key replaces the old one both live and in the file; encoders still set to the old
    // key have to be given the new one.
    auto made = generatePublishKey();
    if (!made) {
      co_await writeError(ctx, 500, made.error());
      co_return;
    }
    key = std::move(*made);
    live["publishKey"] = key;
    file["publishKey"] = key;
  }
  if (auto st = co_await setPathFieldsCtx(req->name, std::move(live), std::move(file)); !st) {
    co_await writeError(ctx, 400, st.error());
    co_return;
  }
  // The text for the log and the events leaves out the key itself; the new key goes out only in
  // the answer.
  const char* what = req->remove ? "the stream key was removed: anyone can publish" : "a new stream key was generated";
  Log(logger::Level::Info, "path '%s': %s by %s", req->name, what, ctx.Req.RemoteAddr);
  events_.Add(logger::Level::Info, common::Sprintf("path \"%s\": %s", req->name, what));
  defs::JSON out = defs::JSON::object();
  out["publishKey"] = key;
  co_await writeJSON(ctx, 200, out);
}

}  // namespace velm::dashboard
