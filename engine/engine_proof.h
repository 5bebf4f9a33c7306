// What a resident engine has shown by its own answers, and so whether its
// "OK" counts as clean: that it alerts on its limits (it answers the alert
// probe, clamd/alert_probe.h, with a limit finding) and that it holds the
// signatures on disk (its VERSION names the daily number of its database
// folder). What a configuration file says counts for neither: a file is read
// only to word the advice and to find the database folder.
#pragma once

#include <chrono>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "clamd/clamd.h"
#include "clamd/version.h"
#include "engine/engine_health.h"
#include "engine/engine_messages.h"

namespace vs::engine {

// How long a proof waits for VERSION and RELOAD: an engine that does not
// answer these at once is not one to wait for.
inline constexpr clamd::Timeouts kCommandTimeouts = {.connect = std::chrono::milliseconds(2000),
                                                     .send = std::chrono::milliseconds(2000),
                                                     .reply = std::chrono::milliseconds(2000)};
// How long it waits for the alert probe: unpacking its members takes the
// engine about half a second, more on a busy one.
inline constexpr clamd::Timeouts kProbeTimeouts = {.connect = std::chrono::milliseconds(2000),
                                                   .send = std::chrono::milliseconds(5000),
                                                   .reply = std::chrono::milliseconds(20000)};

// What an engine answered to the alert probe and VERSION right after it
// came up, asked by whoever started it (the private engine's start, on the
// start's own thread), so that its first use need not ask again.
struct StartAnswers {
  std::chrono::steady_clock::time_point at;  // when the probe was sent
  Result<clamd::ScanReply> probe;
  Result<std::string> version;
};

struct ProofOptions {
  std::chrono::milliseconds reprobe{std::chrono::minutes(10)};  // the probe (and VERSION) again
  // A folder of unversioned signature files alone cannot show what the
  // engine loaded: after a RELOAD its OK counts again this much later (clamd
  // reloads beside the loaded set without telling when it is done).
  std::chrono::milliseconds reloadGrace{std::chrono::seconds(60)};
  // A RELOAD that is not answered is sent again only after this back-off.
  EngineHealthOptions reloadBackoff = {};
  // False for an engine that its owner starts afresh on a changed folder
  // (the private engine): never sent RELOAD.
  bool reloads = true;
  // This machine's signature folder, for the age of a remote engine's.
  std::string localDatabaseDir = "/var/lib/clamav";
  std::function<std::time_t()> wallClock = [] { return std::time(nullptr); };
};

// How the proof speaks to the engine: one connection a call, bounded in
// time and ended by a stop (ClamdEngine::Command and ScanBytes).
struct EngineLine {
  std::function<Result<std::string>(std::string_view command)> command;   // VERSION, RELOAD
  std::function<Result<clamd::ScanReply>(std::string_view bytes)> scan;  // the probe
};

// Who the engine is, for the messages, and where its signatures are.
struct EngineDescription {
  std::string label;   // "clamd /var/run/clamav/clamd.ctl", "the remote clamd host:3310"
  bool remote = false;  // over TCP: its configuration is on the machine it runs on
  // The clamd.conf taken to be its own, read here; empty: none.
  std::string configPath = {};
  std::string configError = {};   // why it could not be read; empty: read
  bool configAlerts = false;      // it says "AlertExceedsMax yes"
  // The database folder it loads, here; empty: not known (a remote engine).
  std::string databaseDir = {};
  // What to do when it does not alert, where the usual advice (its
  // clamd.conf) does not fit; empty: the usual advice.
  std::string remedy = {};
  bool operator==(const EngineDescription&) const = default;
};

// Thread safety: confined to the scan worker's thread.
class EngineProof {
 public:
  using Time = std::chrono::steady_clock::time_point;
  EngineProof(ProofOptions options, EngineLine line, EngineMessages messages, EngineDescription description);

  // Takes a new description (its configuration was read again): when it
  // differs, the probe and the folder are looked at again before the next
  // scan.
  void Describe(EngineDescription description);

  // Runs what is due before a scan at `now`: the probe at the first use,
  // after Renew, after a reload and every `reprobe`; VERSION with the probe,
  // after the folder changed and while the engine's signatures differ from
  // the folder's; RELOAD once for each change of the folder, and after a
  // back-off when it was not answered. Fails, saying why, when the engine did
  // not answer the probe or VERSION: its own failure, for its health record.
  Status Prepare(Time now);

  // The engine came back after a failure, or was started afresh: prove it
  // again, folder included, before its next OK counts. `answers`, what this
  // very start of it answered, stand in for the probe and VERSION of the
  // next Prepare only, and only while younger than `reprobe`; without them
  // that Prepare asks the engine.
  void Renew(std::optional<StartAnswers> answers = std::nullopt);
  // Its database folder changed (the folder's change flag says so).
  void FolderChanged() { folderDirty_ = true; }

  // Returns whether its OK counts as clean now.
  bool Trusted() const;
  // Returns whether its last probe answer was a limit finding.
  bool Alerts() const { return alert_ == Alert::kAlerts; }

 private:
  enum class Alert { kUnknown, kAlerts, kSilent };
  enum class Signatures {
    kNoFolder,      // no folder known here (a remote engine): nothing to compare
    kProven,        // VERSION names the folder's daily number, or (unversioned) taken as loaded
    kStaleVersion,  // VERSION names another number than the folder's
    kStaleTimer,    // unversioned files changed: RELOAD, then the grace time
    kNotProven,     // the folder cannot be read here
  };

  Status prepare(Time now);
  Status probe(Time now);
  Result<std::string> askVersion();  // from the start's answers when there are some
  void readFolder();
  Status checkVersion(Time now);
  void askReload(Time now);
  void tellRemoteAge(const clamd::EngineVersion& version);
  void tellSilent(const std::string& answered);

  const ProofOptions options_;
  const EngineLine line_;
  const EngineMessages messages_;
  EngineDescription description_;

  Alert alert_ = Alert::kUnknown;
  bool probeDue_ = true;
  std::optional<Time> probedAt_;
  bool versionDue_ = true;
  bool toldSilent_ = false;
  std::optional<StartAnswers> startAnswers_;  // from Renew, for the next Prepare

  Signatures signatures_ = Signatures::kNoFolder;
  bool folderDirty_ = true;
  bool folderRead_ = false;  // the folder was read at least once
  std::uint64_t folderStamp_ = 0;
  std::optional<clamd::DailyVersion> folderVersion_;
  std::optional<Time> reloadSent_;  // a RELOAD answered "RELOADING" for the change in hand
  EngineHealth reloadHealth_;
  bool toldStale_ = false;
  bool toldTimer_ = false;
  bool toldNoLoad_ = false;
  bool toldUnreadable_ = false;
  bool toldAge_ = false;
};

}  // namespace vs::engine
