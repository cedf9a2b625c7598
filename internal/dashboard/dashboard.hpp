// The dashboard: the operators' browser front end of the server.
//
// One HTTP(S) listener serves the embedded web app at "/" and "/static/"
// and its JSON API under "/api/". The core builds one `Dashboard` when
// "dashboard" is on and builds a new one when one of its settings changes
// (the password included), so sessions, lock-outs and events last as long
// as one dashboard.
//
//   dashboard::Dashboard d;
//   d.Runtime = &runtime; d.Address = ":9990"; d.ReadTimeout = 10s; d.WriteTimeout = 10s;
//   d.Pass = conf.DashboardPass; d.LogHub = &hub; d.PathManager = &pm; d.Parent = &parent;
//   if (auto st = d.Initialize(); !st) return st;   // nothing stays open on failure
//   ...
//   d.Close();
//
// Route chains: every "/api" route but "/api/session", "/api/login" and
// "/api/logout" runs the login check first; every route whose method is not
// GET then runs the request-origin check (the header "X-Requested-With" with
// the word of `RequestOriginWord`); routes that change configuration a
// cluster shares then run the main-computer gate; then the handler. Errors
// are {"error": text}, through `writeError`.
//
// Adding a page family: a `routes<Family>` member that registers the
// family's routes with `route` (in the order of the family's table), called
// from `Initialize` in its place among the families, its handlers in a
// source file of its own, and its page as a module of web/dashboard.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/asio.hpp"
#include "common/clock.hpp"
#include "common/error.hpp"
#include "common/local_time.hpp"
#include "common/sync.hpp"
#include "internal/appui/appui.hpp"
#include "internal/conf/build_constants.hpp"
#include "internal/conf/credential.hpp"
#include "internal/dashboard/health.hpp"
#include "internal/dashboard/levels.hpp"
#include "internal/dashboard/live_thumbs.hpp"
#include "internal/dashboard/login.hpp"
#include "internal/dashboard/monitor.hpp"
#include "internal/dashboard/mosaic.hpp"
#include "internal/dashboard/overview.hpp"
#include "internal/dashboard/parent.hpp"
#include "internal/dashboard/paths.hpp"
#include "internal/dashboard/rec_copy.hpp"
#include "internal/dashboard/rec_files.hpp"
#include "internal/dashboard/rec_health.hpp"
#include "internal/dashboard/rec_meta.hpp"
#include "internal/dashboard/rec_schedules.hpp"
#include "internal/dashboard/rec_services.hpp"
#include "internal/dashboard/recompress.hpp"
#include "internal/dashboard/recorder.hpp"
#include "internal/dashboard/slatevideo.hpp"
#include "internal/dashboard/static_fs.hpp"
#include "internal/dashboard/storage.hpp"
#include "internal/defs/api_path.hpp"
#include "internal/defs/json.hpp"
#include "internal/logger/writer.hpp"
#include "internal/loghub/loghub.hpp"
#include "internal/protocols/httpp/httpp.hpp"
#include "internal/protocols/httpp/router.hpp"
#include "platform/screens.hpp"

namespace common {
class Runtime;
}  // namespace common

namespace velm::defs {
class APIPathManager;
}  // namespace velm::defs

namespace velm::dashboard {

struct pathsFile;

// The body budget of the dashboard's JSON requests.
inline constexpr size_t kMaxJSONBody = 1 << 20;

// The self-updater as the update controls use it (the factory adapts the
// program's updater).
class updateControl {
 public:
  virtual ~updateControl() = default;
  // The updater's state as JSON ({"enabled", "current", "latest", ...}) and
  // the latest verified version.
  [[nodiscard]] virtual std::string StateJSON() = 0;
  [[nodiscard]] virtual std::string Latest() = 0;
  // A check now, the download of a newer version included; fails with the
  // check's error ("a check is already running").
  virtual common::Task<common::Status> Check() = 0;
  // Swaps the ready download in and asks for the restart; fails with
  // "no update is ready" or the swap's error.
  virtual common::Task<common::Status> Install() = 0;
};

class alertBurst;
class inputClusterNode;  // inputs.hpp
struct stretchRequest;  // rec_marks.hpp
struct clipMeta;        // clips.hpp
struct clipMade;        // clips.hpp
struct gridTile;        // playergrid.hpp
struct playerGridState;  // playergrid.hpp

class Dashboard final : public logger::Writer {
 public:
  // Set by the owner before Initialize and not changed afterwards.
  common::Runtime* Runtime = nullptr;
  std::string Version;        // shown by the overview
  common::LocalTime Started;  // when the program started
  std::string Address;        // "dashboardAddress"
  std::string ShareAddress;   // "dashboardShareAddress" (the public listener, once it exists)
  bool Encryption = false;    // "dashboardEncryption": HTTPS, and Secure cookies
  std::string ServerKey;      // "dashboardServerKey"
  std::string ServerCert;     // "dashboardServerCert"
  conf::Credential Pass;      // "dashboardPass"; empty: this computer only, no login
  std::chrono::nanoseconds ReadTimeout{0};
  std::chrono::nanoseconds WriteTimeout{0};  // also bounds every long poll
  std::string ConfPath;                      // the configuration file; empty without one
  loghub::Hub* LogHub = nullptr;             // the server's log lines
  defs::APIPathManager* PathManager = nullptr;
  dashboardParent* Parent = nullptr;
  // The current self-updater, or none when updates are off; asked anew on
  // every use, since the core replaces it on reloads.
  std::function<std::shared_ptr<updateControl>()> Updater;
  // The close-dialog bridge (appui::Process() in the program); none: no
  // close request ever comes.
  appui::Bridge* AppUI = nullptr;
  // The time: the system's clocks unless a test gives a ManualClock.
  common::Clock* Time = nullptr;
  common::WallClock* Wall = nullptr;
  // The cluster's verdict on whether this computer may change what the
  // cluster shares: an error with the cluster's message on a standby
  // computer. None: no cluster, this computer is the main one.
  std::function<common::Status()> MainCheck;
  // The time of the background loops (feed health, history, alerts): the
  // steady clock unless a test gives a ManualClock of their own.
  common::Clock* LoopTime = nullptr;
  // The Telegram Bot API's base address for alerts; tests point it at a
  // local stand-in.
  std::string TelegramAPI = std::string(conf::TelegramAPIURL());
  // The what-is-my-IP service of the public-address detection; empty: no
  // detection (the factory sets publicIPURLInForce()).
  std::string PublicIPURL;
  // The time of the stream monitor and of the public-address detection:
  // the loop time unless a test gives a clock of their own.
  common::Clock* MonitorTime = nullptr;
  // The recording health and storage loops: their clock (the steady clock
  // unless a test gives a ManualClock), the free space of a folder's disk
  // (the system's unless set), and whether this computer is in a cluster
  // that is enabled (none: no cluster).
  common::Clock* RecLoopTime = nullptr;
  diskSpaceFunc DiskSpace;
  std::function<bool()> ClusterEnabled;
  // The re-compression and second-copy loops: their clock (the steady
  // clock unless a test gives a ManualClock), and the copy of one file
  // (copyFileAtomic unless a test gives a stand-in).
  common::Clock* RecCopyTime = nullptr;
  std::function<common::Status(const std::string& src, const std::string& dst)> CopyFile;
  // Connection timings of the listener; tests shorten them.
  std::chrono::nanoseconds ShutdownTimeout = std::chrono::seconds(2);
  // The mosaic's loop and the watchdog of its runs: the steady clock unless
  // a test gives a ManualClock.
  common::Clock* MosaicTime = nullptr;
  // The program started in its "ndi-worker" mode for a listing of NDI
  // sources; empty: this program's own executable. Tests give a stand-in.
  std::string NDIWorkerProgram;
  // The cluster node as the input routes use it; none without a cluster
  // (inputs are then added here).
  inputClusterNode* ClusterInputs = nullptr;

  Dashboard();
  ~Dashboard() override;
  Dashboard(const Dashboard&) = delete;
  Dashboard& operator=(const Dashboard&) = delete;

  // Builds the router and starts the listener and the background loops.
  // Fails with the listener's error ("server cert is missing", "invalid
  // ReadTimeout", "invalid WriteTimeout", the listen error); nothing then
  // stays open.
  [[nodiscard]] common::Status Initialize();
  // Stops the listener (running requests get 2 s, then their connections
  // close) and the background loops, and waits for them. Idempotent; not
  // from a pool thread.
  void Close();

  // "http(s)://localhost:<port of Address>/"; the port is empty when
  // Address has none.
  [[nodiscard]] std::string LocalURL() const;
  // The listening address, once initialised.
  [[nodiscard]] std::string ListenAddress() const { return httpServer_.ListenAddress(); }
  // A name for this run of the dashboard: 16 hexadecimal characters.
  [[nodiscard]] const std::string& InstanceID() const { return instanceID_; }
  // The operator-facing events: handlers and loops add to it, the events
  // page follows it.
  [[nodiscard]] loghub::Hub& Events() { return events_; }
  // The id of the last event the alert loop has finished with.
  [[nodiscard]] uint64_t AlertsSeen() const { return alertsSeen_.load(); }

  // logger::Writer: the dashboard's own lines, prefixed "[dashboard] ",
  // through the parent.
  [[nodiscard]] bool Enabled(logger::Level level) const override;
  void LogText(logger::Level level, std::string_view text) override;

 private:
  using Context = protocols::httpp::Context;
  using Handler = common::Task<void> (Dashboard::*)(Context&);

  // Registers a route of the "/api" group: the request-origin check for
  // every method but GET, then the main-computer gate when `main`.
  void route(protocols::httpp::RouterGroup& g, const char* method, std::string_view path, Handler h, bool main = false);

  // Answers with {"error": text} and stops the chain.
  common::Task<void> writeError(Context& ctx, int status, const common::Error& err);
  common::Task<void> writeJSON(Context& ctx, int status, const defs::JSON& body);
  // The same with the JSON text already written.
  common::Task<void> writeJSONText(Context& ctx, int status, std::string_view text);
  common::Task<void> writeOK(Context& ctx);
  // The whole JSON body of a request (within kMaxJSONBody), or the 400 sent.
  common::Task<std::optional<defs::JSON>> readJSONBody(Context& ctx);

  common::Task<void> onIndex(Context& ctx);
  common::Task<void> onStatic(Context& ctx);

  // Login (login_routes.cpp).
  [[nodiscard]] std::pair<bool, std::string> authorized(const protocols::httpp::Request& r);
  [[nodiscard]] bool sessionValid(const protocols::httpp::Request& r);
  common::Task<void> middlewareAuth(Context& ctx);
  common::Task<void> middlewareCSRF(Context& ctx);
  common::Task<void> middlewareMain(Context& ctx);
  common::Task<common::Status> checkPassword(const protocols::httpp::Request& r, std::string_view password);
  [[nodiscard]] std::string sessionCookie(std::string_view value, bool remove) const;
  common::Task<void> onSession(Context& ctx);
  common::Task<void> onLogin(Context& ctx);
  common::Task<void> onLogout(Context& ctx);

  // Overview, live paths, logs and events (overview.cpp).
  void routesOverview(protocols::httpp::RouterGroup& g);
  common::Task<void> onOverview(Context& ctx);
  common::Task<common::Result<defs::APIPathList>> pathsList();
  common::Task<void> onPaths(Context& ctx);
  common::Task<void> onViewers(Context& ctx);
  common::Task<void> onLogs(Context& ctx);
  common::Task<void> onEvents(Context& ctx);
  common::Task<void> longPoll(Context& ctx, loghub::Hub& hub);
  // The wait of a long poll with "wait" 1: WriteTimeout minus 2 s, at most
  // 25 s; zero when that is not positive.
  [[nodiscard]] std::chrono::nanoseconds longPollWait() const;

  // Stream paths (paths.cpp).
  void routesPaths(protocols::httpp::RouterGroup& g);
  common::Task<std::optional<pathRequest>> readPathRequest(Context& ctx);
  common::Task<void> onStreamPathsList(Context& ctx);
  common::Task<void> onStreamPathsAdd(Context& ctx);
  common::Task<void> onStreamPathsPatch(Context& ctx);
  common::Task<void> onStreamPathsDelete(Context& ctx);
  common::Task<void> onStreamPathsKey(Context& ctx);

  // The reconnecting slate (placeholder.cpp) and its videos
  // (slatevideo.cpp).
  common::Task<void> onStreamPathsPlaceholder(Context& ctx);
  // Serialises the slate changes of one path.
  common::Task<void> slateLock(std::string name);
  void slateUnlock(const std::string& name);

 public:
  // A slate file of a path: the folder "slates" beside the configuration
  // file, the path's base name (slateBaseName), then `ext`.
  [[nodiscard]] std::string slateFile(std::string_view name, std::string_view ext) const;
  // Renders the path's slate picture (its label, else its name, over its
  // `ndiSlate` image when set) and has ffmpeg make B-offline-N.mp4 of the
  // format from it, trying the encoders of slateEncoders in order; writes
  // B-offline.json on success. The video file, or ffmpeg's lookup error,
  // the picture's errors, "unable to make the slate video: %w".
  common::Task<common::Result<std::string>> makeSlateVideo(std::shared_ptr<const conf::Conf> c, std::string name,
                                                           slateFormat f);
  // Removes the path's slate videos but `keep`; with no `keep`, its format
  // file too. Blocks (file system).
  void removeSlateVideos(std::string_view name, const std::string& keep);
  // The format of the path's last video, when its file holds one. Blocks.
  [[nodiscard]] std::optional<slateFormat> savedSlateFormat(std::string_view name) const;
  // Makes the slate video of a path in video form again, at its saved
  // format (after its slate picture changed), and puts it in force; nothing
  // for other paths. The make's or the change's error.
  common::Task<common::Status> refreshSlateVideo(std::string name);

 private:
 public:
  // The changes of every page: live through the parent, whose core then
  // edits the file, when there is a configuration file, in the same step
  // (under confFileMutex), so that a reload for an earlier edit of the file
  // never shows the setup without the change. A failure of the file step
  // leaves the live change and says so: "the path was added, but could not
  // be saved to %s: %w", "the change was applied, ...", "the path was
  // removed, but could not be removed from %s: %w", "changes were applied,
  // ...". Cancelling the calling task before the core took the change
  // withdraws it.
  //
  // Adds a path with its settings (setting key to JSON value): "invalid
  // path name: %w", "path '%s' already exists", the strict decoder's errors.
  common::Task<common::Status> addPathCtx(std::string name, nlohmann::json values);
  // Changes settings of a path: `live` goes to the server, `file` into the
  // file, where null removes the key from the path's entry.
  common::Task<common::Status> setPathFieldsCtx(std::string name, nlohmann::json live, nlohmann::json file);
  common::Task<common::Status> setPathLabel(std::string name, std::string label);
  common::Task<common::Status> removePath(std::string name);
  // Global settings, setting key to raw JSON value; the file is written
  // only with `save`, or by the file step given.
  common::Task<common::Status> applyAndSave(std::map<std::string, std::string> values, bool save);
  common::Task<common::Status> applyAndSave(std::map<std::string, std::string> values, dashboardParent::fileStep save);

 private:
  // The file step of a change: `edit` of the configuration file under
  // confFileMutex, its error told as "<told> <file>: <error>"; none without
  // a configuration file.
  dashboardParent::fileStep fileStep(std::string told, std::function<common::Status(const std::string&)> edit);
  // The same for an edit of the file's "paths" section, which is then
  // written.
  dashboardParent::fileStep pathsStep(std::string told, std::function<common::Status(pathsFile&)> edit);

  // Recording metadata (rec_meta.cpp, rec_helpers.cpp, rec_marks.cpp). The
  // store's calls block (file I/O, rename retries, a plain mutex): they run
  // off the pool, through common::OffPool.
 public:
  // "recording.json" beside the configuration file; "" without a file (the
  // state is then kept in memory only).
  [[nodiscard]] std::string recMetaFile() const;
  // A private copy of the state; ok is false when the file exists but
  // cannot be read (the copy is then the last state seen, or empty).
  [[nodiscard]] std::pair<recMeta, bool> recMetaViewOK();
  // The same view for a loop that only looks: a damaged file is left where
  // it is (false), to be set aside by the next change or a reader's request.
  [[nodiscard]] std::pair<recMeta, bool> recMetaPeek();
  // The one way to change the file (see updateRecMetaFile).
  [[nodiscard]] common::Status updateRecMeta(const std::function<common::Status(recMeta&)>& change);
  // Records the STOP of a path; a failure is logged and becomes an event.
  void addRecCut(const std::string& path, recTime at);
  // Drops old entries from the file, on the main computer only; writes
  // nothing when nothing changes.
  void pruneRecMetaNow(const conf::Conf& c);
  // None on the main computer (or without a cluster); else the cluster's
  // refusal.
  [[nodiscard]] common::Status notMainError();
  // "clips" beside the configuration file.
  [[nodiscard]] std::string clipsDir() const;
  // The paths that are live now; empty when the list cannot be had.
  common::Task<std::set<std::string>> onlinePaths();

 private:
  void recMetaDamaged(const common::Error& err);
  [[nodiscard]] recMetaStore::DamageHandler recMetaDamageHandler();
  void routesRecMarks(protocols::httpp::RouterGroup& g);
  // The body of a keep or rename request, for a configured path; nullopt
  // once the error has been answered.
  common::Task<std::optional<stretchRequest>> readStretchRequest(Context& ctx);
  common::Task<void> onRecMarker(Context& ctx);
  common::Task<void> onRecKeep(Context& ctx);
  common::Task<void> onRecRename(Context& ctx);

  // Recordings list, files and clips (recordings.cpp).
  void routesRecordings(protocols::httpp::RouterGroup& g);
  common::Task<void> onRecordings(Context& ctx);
  common::Task<void> onRecordingFile(Context& ctx);
  common::Task<void> onRecordingClip(Context& ctx);
  // Pictures and spans (thumbs.cpp).
  void routesThumbs(protocols::httpp::RouterGroup& g);
  common::Task<void> onRecordingThumb(Context& ctx);
  common::Task<void> onRecordingSpans(Context& ctx);
  common::Task<void> onRecordingDelete(Context& ctx);
  // Shows a recorded file in the file manager of this computer: loopback
  // callers only.
  common::Task<void> onRecordingReveal(Context& ctx);
  // The reference body {"path", "start"}; nullopt once the error is
  // answered (400 with the decoder's message, or "invalid start").
  common::Task<std::optional<std::pair<std::string, recTime>>> bindRecordingRef(Context& ctx);

 public:
  // Resolves a path name and a start time to the recorded file (rec_files.cpp).
  // Reads the disk.
  [[nodiscard]] recordingFileRef recordingFile(const std::string& path, const recTime& start);

 private:
  // Clips (clips_store.cpp, clips_routes.cpp). The store's calls block
  // (file I/O under the clip lock): they run off the pool.
 public:
  // clips/<id>/<name>; the identifier is not checked, so only identifiers
  // of records or checked ones are passed.
  [[nodiscard]] std::string clipFile(std::string_view id, std::string_view name) const;
  // The record of a clip: "clip not found" for an identifier that is not
  // 16 hexadecimal characters or a "clip.json" that cannot be read, the
  // JSON reader's error for one that does not parse. Takes no lock.
  [[nodiscard]] common::Result<clipMeta> loadClip(std::string_view id) const;
  // Writes "clip.json" through a temporary file, flushed and renamed. The
  // caller holds the clip lock.
  [[nodiscard]] common::Status saveClip(const clipMeta& m) const;
  // Under the clip lock: loads the clip, lets `change` edit it (it must not
  // block) and saves it unless `change` failed. The saved record, or the
  // first error (nothing is written then).
  [[nodiscard]] common::Result<clipMeta> updateClip(std::string_view id,
                                                    const std::function<common::Status(clipMeta&)>& change);
  // Every clip whose record loads, newest first; none without the folder.
  [[nodiscard]] std::vector<clipMeta> listClips();
  // The answer form of a clip: its record and "size", the bytes of
  // "clip.mp4" (0 when it cannot be read).
  [[nodiscard]] defs::JSON clipView(const clipMeta& m) const;
  // Sends one format of a clip: 400 "invalid format", 404 "this version of
  // the clip is not ready", else the file with ranges and validators.
  common::Task<void> serveClipFile(Context& ctx, const clipMeta& m, std::string format);
  // Exports that a stop cut short ("working") become "error" with
  // "interrupted: make it again".
  void interruptedExports();

 private:
  void routesClips(protocols::httpp::RouterGroup& g);
  // Makes one clip for the request `req` (none: no request to follow).
  common::Task<clipMade> makeClip(std::shared_ptr<const conf::Conf> snapshot, std::string path, recTime start,
                                  std::string name, recTime end, protocols::httpp::Request* req);
  // The clip's picture at "thumb.jpg", by ffmpeg within 30 s and while the
  // client of `req` waits; false when there is none.
  common::Task<bool> clipThumbnail(const conf::Conf& c, const clipMeta& m, std::chrono::nanoseconds length,
                                   protocols::httpp::Request* req);
  common::Task<void> runExport(std::string id, std::string format, std::string ffmpeg);
  common::Task<void> onClipsList(Context& ctx);
  common::Task<void> onClipsMake(Context& ctx);
  common::Task<void> onClipRename(Context& ctx);
  common::Task<void> onClipDelete(Context& ctx);
  common::Task<void> onClipFileGet(Context& ctx);
  common::Task<void> onClipThumb(Context& ctx);
  common::Task<void> onClipExport(Context& ctx);
  common::Task<void> onClipShare(Context& ctx);

  // The recorder panel (recorder.cpp), record settings (rec_settings.cpp)
  // and the recordings folder (rec_folder.cpp).
 public:
  // Starts, pauses, resumes or stops the recording of a configured path:
  // its `record` setting live and in the file, its timer, the STOP cut of a
  // stop. `actor` is who asked (for the log); `by_schedule` goes to the
  // sessions' bookkeeping. "path '%s' not found", "invalid action", or the
  // change's error.
  common::Task<common::Status> recordAction(std::string name, std::string action, std::string actor, bool by_schedule);
  // Whether the path records, or is paused. Takes the recorder mutex:
  // never while the caller holds it or the metadata store's mutex, and off
  // the pool.
  [[nodiscard]] bool recBusy(const conf::Conf& c, const std::string& name);
  // The busy paths by label (else name), in the order of the configured
  // paths. Off the pool, like recBusy.
  [[nodiscard]] std::vector<std::string> recBusyNames(const conf::Conf& c);
  // Where recordings go without `recordFolder`: the folder of the file's own
  // default record path.
  [[nodiscard]] std::string defaultRecFolder() const;

 private:
  void routesRecorder(protocols::httpp::RouterGroup& g);
  void serviceOnRecord(const std::string& name, std::string_view action, bool by_schedule);
  // Closes the open session when no schedule owns it and every path started
  // in it is idle, or when it is 12 hours old. Off the pool.
  void closeIdleService();
  // Recording sessions (rec_services_routes.cpp) and their ZIP
  // (rec_services_zip.cpp).
  void routesServices(protocols::httpp::RouterGroup& g);
  common::Task<void> onServices(Context& ctx);
  common::Task<void> onServiceAction(Context& ctx);
  common::Task<void> onServiceZip(Context& ctx);

 public:
  // Every session with its sources, markers, clips and chapter lists,
  // newest first (listServicesOf over the configured paths and the clips).
  // Reads the disk: off the pool.
  [[nodiscard]] std::vector<serviceInfo> listServices(const conf::Conf& c, const recMeta& m);

 private:
  common::Task<void> onRecorder(Context& ctx);
  common::Task<void> onRecorderAction(Context& ctx);
  common::Task<void> onStreamPathsRecord(Context& ctx);
  common::Task<void> onRecordSettings(Context& ctx);
  common::Task<void> onRecFolderGet(Context& ctx);
  common::Task<void> onRecFolderSet(Context& ctx);

  // Settings, password, updates (update.cpp), the settings page and the
  // password (settings.cpp), the import of older configurations
  // (import.cpp).
  void routesSettings(protocols::httpp::RouterGroup& g);
  common::Task<void> onSettingsGet(Context& ctx);
  common::Task<void> onSettingsPost(Context& ctx);
  common::Task<void> onPassword(Context& ctx);
  common::Task<void> onImport(Context& ctx);
  common::Task<void> onUpdate(Context& ctx);
  common::Task<void> onUpdateCheck(Context& ctx);
  common::Task<void> onUpdateInstall(Context& ctx);

  // Presets (presets_routes.cpp).
  void routesPresets(protocols::httpp::RouterGroup& g);
  // "velmlive-presets.json" beside the configuration file; fails without
  // one.
  [[nodiscard]] common::Result<std::string> presetsPath() const;
  common::Task<void> onPresetsList(Context& ctx);
  common::Task<void> onPresetsSave(Context& ctx);
  common::Task<void> onPresetsApply(Context& ctx);
  common::Task<void> onPresetsDelete(Context& ctx);
  common::Task<void> onPresetsExport(Context& ctx);
  common::Task<void> onPresetsImport(Context& ctx);

  // App window (app_close.cpp).
  void routesApp(protocols::httpp::RouterGroup& g);
  common::Task<void> onAppCloseWait(Context& ctx);
  common::Task<void> onAppClose(Context& ctx);

  // Feed health, daily history and alerts (health.cpp, history.cpp,
  // alerts.cpp).
  void routesHealth(protocols::httpp::RouterGroup& g);
  common::Task<void> runHealth();
  common::Task<void> healthTick(common::SteadyTime now, std::chrono::nanoseconds elapsed,
                                std::map<std::string, healthPrev>& prev);
  // The SRT figures that the VPS edge reports for a path; none without it.
  std::optional<srtLink> edgeConn(std::string_view path);
  common::Task<void> onHealth(Context& ctx);
  [[nodiscard]] std::string historyDir() const;
  common::Task<void> runHistory();
  common::Task<void> historySample(common::LocalTime now, std::chrono::nanoseconds elapsed,
                                   std::map<std::string, uint64_t, std::less<>>& prevBytes);
  void historyCleanup(common::LocalTime now);
  common::Task<void> onHistory(Context& ctx);
  // Forwards the events newer than `lastID`.
  common::Task<void> runAlerts(uint64_t lastID);
  // Forwards one entry; false when the dashboard closed meanwhile.
  common::Task<bool> forwardAlert(const loghub::Entry& e, alertBurst& burst, std::string& lastFailure);
  // Whether this computer alerts for its cluster.
  bool clusterAlertsAllowed();
  common::Task<void> onAlertTest(Context& ctx);

  // Recording health (rec_health.cpp) and the storage watch (storage.cpp).
 public:
  // The recorder panel's "health"; takes the health lock (after the
  // recorder mutex when both are held).
  [[nodiscard]] recHealthInfo recHealthView();
  // The recorder panel's "copy": the second copy's status, copied under its
  // lock.
  [[nodiscard]] recCopyStatus recCopyView();
  // " on <host name>" in an enabled cluster, else "".
  [[nodiscard]] std::string alertWhere();
  // Adds an event at `level` and remembers, for about a minute, that this
  // computer raised it (see isLocalAlert).
  void localAlert(logger::Level level, const std::string& text);
  // Whether this computer raised the text with localAlert: a text stays
  // local until an alert raised more than a minute after it clears it.
  [[nodiscard]] bool isLocalAlert(std::string_view message);
  // The free and total bytes of the disk that holds `folder`.
  [[nodiscard]] common::Result<diskUsage> diskSpace(const std::string& folder);

 private:
  // The loops of the recordings library: `pass` every `period` on `clock`,
  // the first time one period after the start, until the dashboard closes;
  // points missed while a pass ran long are dropped (rec_helpers.cpp).
  common::Task<void> everyPeriod(common::Clock& clock, common::SteadyTime::duration period,
                                 std::function<common::Task<void>()> pass);
  common::Task<void> runRecHealth();
  common::Task<void> recHealthOnce(common::SteadyTime now);
  common::Task<void> runStorage();
  // One storage check; blocks (file system), so off the pool.
  void storageCheck();
  // Deletes the oldest unkept finished recordings until `free` reaches
  // `limit` (at most kCleanupMaxFiles); the free space after it.
  uint64_t cleanup(const conf::Conf& c, const std::string& dir, uint64_t limit, uint64_t free);
  void routesStorage(protocols::httpp::RouterGroup& g);
  common::Task<void> onStorage(Context& ctx);
  common::Clock& recClock() const { return RecLoopTime != nullptr ? *RecLoopTime : common::SteadyClock(); }

  // Re-compression of finished recordings (recompress.cpp): the loop, one
  // pass, one file.
  common::Task<void> runRecompress();
  common::Task<void> recompressOnce();
  common::Task<void> recompressFile(std::string ffmpeg, std::string path, std::string file, int64_t size,
                                    std::chrono::nanoseconds length, double target, double measured, std::string codec);
  // The second copy (rec_copy.cpp): the loop; one pass, which blocks (file
  // copies) and so runs off the pool; the files to copy, counting in
  // `waiting` the recordings left for the re-compression; whether one waits
  // for it; a problem reported once until it changes; the route.
  common::Task<void> runRecCopy();
  void recCopyOnce();
  [[nodiscard]] std::vector<recCopyJob> recCopyJobs(const conf::Conf& c, const std::string& folder, int& waiting);
  [[nodiscard]] bool recCopyWaitCompress(const conf::Conf& c, const std::string& file,
                                         const platform::FileStamp& stamp);
  void recCopyReport(const std::string& problem);
  common::Task<void> onRecCopy(Context& ctx);
  common::Clock& recCopyClock() const { return RecCopyTime != nullptr ? *RecCopyTime : common::SteadyClock(); }

  // Level meters and the external player (levels.cpp, player.cpp).
  void routesLevels(protocols::httpp::RouterGroup& g);
  common::Task<void> runLevels();
  common::Task<void> updateMeters();
  // The locked part of a pass: stops, forgets and silence checks; records
  // the meters to start (path, source URL) in `start`.
  void planMeters(const conf::Conf& conf, const std::set<std::string, std::less<>>& wanted, bool ffmpeg,
                  common::SteadyTime now, std::vector<std::pair<std::string, std::string>>& start);
  common::Task<void> runMeter(meter m, std::string ffmpeg, std::string name, std::string url);
  void checkSilence(const conf::Conf& c, const std::string& name, pathLevel& l, common::SteadyTime now);
  common::Task<void> onLevels(Context& ctx);
  common::Task<void> onOpenPlayer(Context& ctx);

  // The stream monitor, the public address and the network page
  // (monitor.cpp); the live thumbnails (live_thumbs.cpp).
  void routesMonitor(protocols::httpp::RouterGroup& g);
  common::Task<void> runMonitor();
  common::Task<void> runPublicIPDetection();
  // The running configuration seen with the hosted-service session.
  std::shared_ptr<const conf::Conf> runConf();
  common::Task<void> onNetwork(Context& ctx);
  void routesLiveThumbs(protocols::httpp::RouterGroup& g);
  common::Task<void> onLiveThumb(Context& ctx);
  // One picture of `url` by the configured ffmpeg: FindFFmpeg's error, or
  // grabLiveThumb's answer.
  common::Task<common::Result<std::string>> grabThumb(std::shared_ptr<const conf::Conf> c, std::string url);
  common::Clock& monitorClock() const { return MonitorTime != nullptr ? *MonitorTime : loopClock(); }
  // NDI output and input controls (ndi_pages.cpp) and slate pictures
  // (slate_images.cpp).
  void routesNDI(protocols::httpp::RouterGroup& g);
  common::Task<void> onNDI(Context& ctx);
  common::Task<void> onNDITest(Context& ctx);
  common::Task<void> onNDISources(Context& ctx);
  common::Task<void> onStreamPathsNDI(Context& ctx);
  common::Task<void> onStreamPathsNDIInput(Context& ctx);
  common::Task<void> onStreamPathsSlateGet(Context& ctx);
  common::Task<void> onStreamPathsSlate(Context& ctx);

  // Input paths, capture devices and the media folder (inputs.cpp,
  // inputs_upload.cpp).
  void routesInputs(protocols::httpp::RouterGroup& g);
  common::Task<void> onInputDevices(Context& ctx);
  common::Task<void> onInputFormats(Context& ctx);
  common::Task<void> onInputMedia(Context& ctx);
  common::Task<void> onInputMediaUpload(Context& ctx);
  common::Task<void> onOpenFolder(Context& ctx);
  common::Task<void> onInputAdd(Context& ctx);
  common::Task<void> onInputSet(Context& ctx);
  // Hands an input to the main computer of the cluster: pins capture and
  // sound inputs to this computer and queues the add there. "the cluster
  // is off" without a node, the media message for a media file, or the
  // node's refusal.
  common::Task<common::Status> forwardInput(std::string name, nlohmann::json settings);
  // Serialises the uploads of one media file name.
  common::Task<void> mediaLock(std::string name);
  void mediaUnlock(const std::string& name);
  common::WaiterList mediaUploads_;
  std::set<std::string> mediaBusy_;

 public:
  // The folder "media" beside the configuration file ("media" in the
  // working folder without one).
  [[nodiscard]] std::string mediaDir() const;
  // Runs the configured ffmpeg (FindFFmpeg of `ndiFFmpegPath`: its error,
  // and nothing runs) with `args`, until it ends, `timeout` passes, the
  // client of `req` (when given) leaves or the dashboard closes, and gives
  // its standard output and error as one text in the order written,
  // whatever its exit status; a killed run gives what it wrote until then.
  common::Task<common::Result<std::string>> runFFmpeg(protocols::httpp::Request* req, std::chrono::nanoseconds timeout,
                                                      std::vector<std::string> args);

 private:
  // The player grid (playergrid.cpp).
  void routesPlayerGrid(protocols::httpp::RouterGroup& g);
  common::Task<void> onPlayerGridGet(Context& ctx);
  common::Task<void> onPlayerGridOpen(Context& ctx);
  common::Task<void> onPlayerGridClose(Context& ctx);
  void setPlayerGrid(const std::vector<std::string>& names, const std::vector<platform::ScreenRect>& rects);
  common::Task<void> runGridTile(std::shared_ptr<gridTile> t);
  common::Task<void> playGridTile(std::shared_ptr<gridTile> t);
  std::shared_ptr<playerGridState> playerGrid_;

  // Recording schedules (rec_schedules_run.cpp). The operations block
  // (files, the settings of Go Live, the recorder's lock): off the pool.
 public:
  // The Go Live settings: "golive.json" beside the configuration file, read
  // anew on each call (golive::LoadConfig).
  [[nodiscard]] common::Result<golive::Config> loadGoLive() const;
  // The schedule time zone: the zone of the Go Live settings (their default
  // when the file is missing), else the computer's own, named "Local".
  [[nodiscard]] golive::Zone recScheduleLocation();
  // The occurrences on at `now`: at most one per schedule in list order,
  // then the Go Live broadcast when `WithGoLive` is on.
  [[nodiscard]] std::vector<recOcc> recCurrent(const recMeta& m, recTimePoint now);
  // The next `n` occurrences of the schedules (and of Go Live), by start.
  [[nodiscard]] std::vector<recOcc> recUpcoming(const recMeta& m, recTimePoint now, int n);
  // Whether the owner of an occurrence key still takes part: its schedule
  // exists and is enabled, or Go Live counts and its event is on and live.
  [[nodiscard]] bool ownerActive(const recMeta& m, std::string_view key);
  // True the first time `key` is seen within 48 hours.
  [[nodiscard]] bool recWarnOnce(const std::string& key, recTimePoint now);
  // The warnings ahead of the next three occurrences: the disk within 30
  // min of a start, offline sources within 5 min; each once per occurrence.
  void recWarnUpcoming(const recMeta& m, const conf::Conf& c, const std::set<std::string>& online, recTimePoint now);
  // One step of the schedule loop at `now` (wall time); nothing on a
  // computer that is not the main one.
  common::Task<void> recScheduleOnce(recTimePoint now);

 private:
  common::Task<void> runRecSchedule();
  // A recording action of a step, within the step's shared deadline (on
  // the recording loops' clock); "context deadline exceeded" after it.
  common::Task<common::Status> scheduleAction(common::SteadyTime deadline, std::string name, std::string action);
  common::Task<void> onRecSchedules(Context& ctx);
  recSchedState recSched_;
  // The mosaic (mosaic_run.cpp) and the outputs page (outputs.cpp).
 public:
  // "mosaic.json" beside the configuration file; "" without one.
  [[nodiscard]] std::string mosaicFile() const;
  // A copy of the operator's mosaic settings; the file is read on the first
  // call of a dashboard (the defaults when it is missing or damaged).
  // Blocks (file system).
  [[nodiscard]] mosaicSettings loadMosaicSettings();
  // Writes the settings through "mosaic.json.tmp" and puts them in force,
  // then wakes the mosaic's loop; the write's or rename's error (nothing
  // changes then). Blocks (file system).
  [[nodiscard]] common::Status saveMosaicSettings(mosaicSettings s);
  // The paths online and available, and those of them that carry sound;
  // both empty when the list cannot be had.
  common::Task<std::pair<std::set<std::string>, std::set<std::string>>> mosaicOnline();
  // The wanted mosaic: none while it is off; FindFFmpeg's and localURL's
  // errors ("the RTSP server is off").
  [[nodiscard]] common::Result<std::optional<mosaicSpec>> mosaicWant(const conf::Conf& c,
                                                                     const std::set<std::string>& online,
                                                                     const std::set<std::string>& sound,
                                                                     const mosaicSettings& s);
  // Adds, patches or deletes the path "multiview" in the running
  // configuration as the mosaic needs it (never one this dashboard did not
  // add); the configuration call's error.
  common::Task<common::Status> ensureMultiviewPath(std::shared_ptr<const conf::Conf> c, bool on, bool sound);
  // The H.264 encoder that works, probed once and remembered: "no H.264
  // encoder works (%s)" with every encoder's last output line, or
  // "context canceled".
  common::Task<common::Result<std::string>> mosaicEncoder(std::shared_ptr<common::Signal> cancel, std::string ffmpeg,
                                                          int width, int height);
  // One run of the mosaic's ffmpeg (runFFmpegProgress's answer, or the
  // encoder's error); three failed runs in a row drop the encoder.
  common::Task<common::Status> runMosaicFFmpeg(std::shared_ptr<common::Signal> cancel, mosaicSpec spec,
                                               mosaicCtl::workingFunc working);
  // The controller's state for the page.
  [[nodiscard]] mosaicStatus mosaicStatusView();

 private:
  common::Task<void> runMosaic();
  void routesOutputs(protocols::httpp::RouterGroup& g);
  common::Task<void> onOutputs(Context& ctx);
  common::Task<void> onOutputsMosaic(Context& ctx);
  common::Task<void> onOutputsQR(Context& ctx);
  common::Clock& mosaicClock() const { return MosaicTime != nullptr ? *MosaicTime : common::SteadyClock(); }
  std::unique_ptr<mosaicState> mosaic_;

  // Background loops: `body` runs as a task of its own, counted until it
  // ends; it should end once `closing_` is set.
  void startLoop(std::function<common::Task<void>()> body);

  common::Clock& clock() const { return Time != nullptr ? *Time : common::SteadyClock(); }
  common::Clock& loopClock() const { return LoopTime != nullptr ? *LoopTime : common::SteadyClock(); }
  common::WallClock& wall() const { return Wall != nullptr ? *Wall : common::SystemClock(); }

  bool running_ = false;
  std::string instanceID_;
  std::unique_ptr<sessionStore> sessions_;
  std::unique_ptr<loginLimiter> limiter_;
  loghub::Hub events_;
  // The overview's "servers" and "endpoints" as text, for the configuration
  // they were written from (asked every 3 s by every open dashboard, they
  // change only with it).
  struct overviewCache {
    std::mutex mutex;
    std::shared_ptr<const conf::Conf> conf;
    std::string servers;
    std::string endpoints;
  } overview_;
  pathsText pathsText_;
  healthState health_;
  levelsState levels_;
  publicIPState publicIP_;
  liveThumbsState liveThumbs_;
  recHealthState recHealth_;
  storageState storage_;
  recCopyState recCopy_;
  recompressState recompress_;
  std::atomic<uint64_t> alertsSeen_{0};
  // One-slot wake-up queues of the Go Live loop and the mosaic loop.
  common::Channel<bool> goLivePoke_{1};
  common::Channel<bool> mosaicApply_{1};
  // The dashboard's context: set by Close; every background loop ends with
  // it.
  std::shared_ptr<common::Signal> closing_;
  // The paths whose slate is being changed (slateLock).
  common::WaiterList slateMakes_;
  std::set<std::string> slateBusy_;
  common::WaitGroup loops_;
  std::optional<StaticFS> static_;
  recMetaStore recMeta_;
  recorderState recorder_;
  // The clip lock: every read-modify-write of a "clip.json", the listing,
  // a deletion and the first save of a clip. A plain mutex, taken off the
  // pool and never while ffmpeg runs.
  std::mutex clips_;
  protocols::httpp::Router router_;
  protocols::httpp::Server httpServer_;
};

}  // namespace velm::dashboard
