#include "engine/engine_proof.h"

#include "base/text.h"
#include "clamd/alert_probe.h"
#include "engine/signature_database.h"

namespace vs::engine {

namespace {

constexpr std::time_t kDay = 24 * 60 * 60;
// A remote engine's signatures older than this are told of.
constexpr std::time_t kRemoteAgeLimit = 2 * kDay;

std::string seconds(std::chrono::milliseconds d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

std::string daily(const clamd::DailyVersion& v) { return "daily " + std::to_string(v.number); }

std::string date(std::time_t t) { return FormatLocalTime(t, "%Y-%m-%d"); }

}  // namespace

EngineProof::EngineProof(ProofOptions options, EngineLine line, EngineMessages messages,
                         EngineDescription description)
    : options_(std::move(options)),
      line_(std::move(line)),
      messages_(std::move(messages)),
      description_(std::move(description)),
      reloadHealth_(options_.reloadBackoff) {}

void EngineProof::Describe(EngineDescription description) {
  // A file that cannot be watched is read again before every scan: the
  // same description again is nothing new.
  if (description == description_) return;
  if (description.databaseDir != description_.databaseDir) folderRead_ = false;
  // The advice for an engine that does not alert follows its file: told
  // again when the file now says otherwise (the line added, no restart).
  if (description.configAlerts != description_.configAlerts || description.configError != description_.configError) {
    toldSilent_ = false;
  }
  description_ = std::move(description);
  probeDue_ = true;
  folderDirty_ = true;
}

void EngineProof::Renew(std::optional<StartAnswers> answers) {
  probeDue_ = true;
  folderDirty_ = true;
  versionDue_ = true;
  startAnswers_ = std::move(answers);
}

bool EngineProof::Trusted() const {
  return alert_ == Alert::kAlerts &&
         (signatures_ == Signatures::kNoFolder || signatures_ == Signatures::kProven);
}

Status EngineProof::Prepare(Time now) {
  // Answers as old as a reprobe would be asked again anyway.
  if (startAnswers_ && now - startAnswers_->at >= options_.reprobe) startAnswers_.reset();
  Status out = prepare(now);
  // A start's answers serve the round right after it, never a later one.
  startAnswers_.reset();
  return out;
}

Result<std::string> EngineProof::askVersion() {
  if (startAnswers_) return startAnswers_->version;
  return line_.command("VERSION");
}

Status EngineProof::prepare(Time now) {
  bool probeNow = probeDue_ || !probedAt_ || now - *probedAt_ >= options_.reprobe;
  if (probeNow) versionDue_ = true;  // the signatures are looked at on the same round
  if (folderDirty_) {
    folderDirty_ = false;
    readFolder();
  }
  if (signatures_ == Signatures::kStaleTimer) {
    if (!reloadSent_) askReload(now);
    if (!toldTimer_) {
      toldTimer_ = true;
      messages_.Warn("the signature database in " + description_.databaseDir + " changed after " +
                     description_.label + " loaded it; its \"OK\" is not taken as clean until it has reloaded" +
                     (reloadSent_ ? " (asked to reload)" : ""));
    }
    if (reloadSent_ && now - *reloadSent_ >= options_.reloadGrace) {
      reloadSent_.reset();
      probeNow = true;  // a reloaded engine shows its alert again
      if (folderVersion_) {
        signatures_ = Signatures::kStaleVersion;  // and VERSION must still name the folder's number
        versionDue_ = true;
      } else {
        signatures_ = Signatures::kProven;
        messages_.Warn(description_.label + " has had time to reload its signature database; its \"OK\" counts again");
      }
    }
  }
  if (folderVersion_ && (signatures_ == Signatures::kProven || signatures_ == Signatures::kStaleVersion) &&
      (versionDue_ || signatures_ == Signatures::kStaleVersion)) {
    if (Status checked = checkVersion(now); !checked) return checked;
    probeNow = probeNow || probeDue_;
  } else if (signatures_ == Signatures::kNoFolder && description_.remote && versionDue_ && !toldAge_) {
    Result<std::string> reply = askVersion();
    if (!reply) return Fail(reply.error());
    Result<clamd::EngineVersion> version = clamd::ParseVersion(*reply);
    if (!version) return Fail(TextError(description_.label + ": " + version.error().message()));
    tellRemoteAge(*version);
  }
  versionDue_ = false;
  if (probeNow) return probe(now);
  return Ok();
}

Status EngineProof::probe(Time now) {
  Result<clamd::ScanReply> reply = startAnswers_ ? startAnswers_->probe : line_.scan(clamd::AlertProbe());
  std::string answered;
  if (!reply) {
    // An engine whose stream limit is below the probe's size cannot show
    // anything; every other failure is the engine's.
    if (!clamd::IsFileError(reply.error())) return Fail(reply.error());
    answered = "it refused the probe (" + reply.error().message() + ")";
  }
  probedAt_ = startAnswers_ ? startAnswers_->at : now;  // the next reprobe counts from the probe itself
  probeDue_ = false;
  if (reply && clamd::JudgeProbe(*reply) == clamd::ProbeAnswer::kAlerts) {
    if (alert_ == Alert::kSilent) messages_.Warn(description_.label + " now alerts on its limits: its \"OK\" counts again");
    alert_ = Alert::kAlerts;
    toldSilent_ = false;
    return Ok();
  }
  if (reply) {
    answered = reply->found ? "it answered the probe with \"" + reply->signature + "\", not with a limit finding"
                            : "it answered \"OK\" for a probe archive nested " + std::to_string(clamd::kProbeDepth) +
                                  " deep with " + std::to_string(clamd::kProbeMembers) +
                                  " members, as it does for an archive it stopped inside";
  }
  alert_ = Alert::kSilent;
  if (!toldSilent_) tellSilent(answered);
  toldSilent_ = true;
  return Ok();
}

void EngineProof::tellSilent(const std::string& answered) {
  const EngineDescription& d = description_;
  std::string text = d.label + " does not alert on its limits: " + answered +
                     ". Until it does, its \"OK\" is not taken as clean, and clamscan (or the service's own clamd) "
                     "judges those files again. ";
  const std::string restart = " and restart clamd: sudo systemctl restart clamav-daemon";
  if (!d.remedy.empty()) {
    text += d.remedy;
  } else if (d.remote) {
    text += "Its own clamd.conf, on the machine it runs on, needs the line \"AlertExceedsMax yes\", and that clamd "
            "a restart";
  } else if (d.configPath.empty()) {
    text += "Add the line \"AlertExceedsMax yes\" to the clamd.conf it runs with" + restart;
  } else if (!d.configError.empty()) {
    text += "Its configuration " + d.configPath + " cannot be read here (" + d.configError +
            "); add the line \"AlertExceedsMax yes\" to the clamd.conf it runs with" + restart;
  } else if (d.configAlerts) {
    text += d.configPath + " says \"AlertExceedsMax yes\", so clamd was not restarted since (or runs with "
            "another file). Restart it: sudo systemctl restart clamav-daemon";
  } else {
    text += "Add the line \"AlertExceedsMax yes\" to " + d.configPath + restart;
  }
  messages_.Warn(text);
  messages_.Notify(EngineNotice::kSettingMissing, text);
}

void EngineProof::readFolder() {
  const std::string& dir = description_.databaseDir;
  if (dir.empty()) {
    signatures_ = Signatures::kNoFolder;
    return;
  }
  Result<std::optional<clamd::DailyVersion>> version = FolderDailyVersion(dir);
  if (!version) {
    signatures_ = Signatures::kNotProven;
    folderRead_ = false;
    if (!toldUnreadable_) {
      toldUnreadable_ = true;
      messages_.Warn(description_.label + ": its signature folder cannot be read here (" + version.error().message() +
                     "), so nothing shows that it holds the signatures there; its \"OK\" is not taken as clean");
    }
    return;
  }
  toldUnreadable_ = false;
  const std::uint64_t stamp = DatabaseStamp(dir);
  const bool first = !folderRead_;
  const std::optional<clamd::DailyVersion> before = folderVersion_;
  const std::uint64_t stampBefore = folderStamp_;
  folderRead_ = true;
  folderVersion_ = *version;
  folderStamp_ = stamp;
  const auto enterTimer = [&] {
    signatures_ = Signatures::kStaleTimer;
    reloadSent_.reset();
    toldTimer_ = false;  // told once the RELOAD was tried
    toldStale_ = true;   // VERSION, where it can, says when it counts again
  };
  if (folderVersion_) {
    // A versioned folder: VERSION tells, at once, what the engine holds.
    if (first || !before || before->number != folderVersion_->number ||
        (signatures_ == Signatures::kStaleVersion && stamp != stampBefore)) {
      // A new number, or a change while the engine is behind (a broken file
      // mended, say): VERSION, asked on this round, tells; one more RELOAD.
      signatures_ = Signatures::kStaleVersion;
      versionDue_ = true;
      reloadSent_.reset();
      toldNoLoad_ = false;
    } else if (stamp != stampBefore) {
      enterTimer();  // the same daily number, other files changed: VERSION cannot tell
    }
    return;
  }
  // Unversioned files alone: what the engine loaded is taken to be what is
  // there when first seen; a change afterwards needs a reload and its time.
  if (first) {
    signatures_ = Signatures::kProven;
  } else if (stamp != stampBefore) {
    enterTimer();
  }
}

Status EngineProof::checkVersion(Time now) {
  Result<std::string> reply = askVersion();
  if (!reply) return Fail(reply.error());
  Result<clamd::EngineVersion> version = clamd::ParseVersion(*reply);
  if (!version) return Fail(TextError(description_.label + ": " + version.error().message()));
  const clamd::DailyVersion& want = *folderVersion_;
  const std::string& dir = description_.databaseDir;
  if (version->daily && version->daily->number == want.number) {
    if (toldStale_) {
      messages_.Warn(description_.label + " has loaded " + daily(want) + " of " + dir + "; its \"OK\" counts again");
      probeDue_ = true;  // a reloaded engine shows its alert again
    }
    signatures_ = Signatures::kProven;
    reloadSent_.reset();
    toldStale_ = false;
    toldNoLoad_ = false;
    return Ok();
  }
  signatures_ = Signatures::kStaleVersion;
  const std::string holds = version->daily ? daily(*version->daily) : "no versioned signature database";
  if (!reloadSent_) askReload(now);
  if (!toldStale_) {
    toldStale_ = true;
    std::string text = description_.label + " holds " + holds + " but " + dir + " holds " + daily(want) +
                       ": its \"OK\" is not taken as clean until it has loaded them";
    if (!options_.reloads) {
      text += " (it is started again)";
    } else if (reloadSent_) {
      text += " (asked to reload)";
    }
    messages_.Warn(text);
  } else if (reloadSent_ && now - *reloadSent_ >= options_.reloadGrace && !toldNoLoad_) {
    toldNoLoad_ = true;
    messages_.Warn(description_.label + " still holds " + holds + " " + seconds(options_.reloadGrace) +
                   " after RELOAD, not " + daily(want) + " of " + dir +
                   ": the reload failed, a signature file there may be broken (clamd's log names it); its \"OK\" "
                   "is not taken as clean until it holds " + daily(want));
  }
  return Ok();
}

void EngineProof::askReload(Time now) {
  if (!options_.reloads || !reloadHealth_.Usable(now)) return;
  // Asked now rather than left to its own self-check (up to an hour).
  Result<std::string> reply = line_.command("RELOAD");
  if (reply && *reply == "RELOADING") {
    reloadSent_ = now;
    (void)reloadHealth_.Worked();
    return;
  }
  const std::string why = reply ? "it answered \"" + EscapeControls(*reply, "\"") + "\"" : reply.error().message();
  if (reloadHealth_.Failed(now, why)) {
    messages_.Warn(description_.label + " was asked to reload its signatures and did not (" + why +
                   "): asked again in " + seconds(reloadHealth_.probeWait()) +
                   "; by hand: sudo systemctl reload clamav-daemon");
  }
}

void EngineProof::tellRemoteAge(const clamd::EngineVersion& version) {
  toldAge_ = true;
  if (!version.daily || version.daily->built == 0) {
    messages_.Warn(description_.label + " holds no versioned signature database (it answers VERSION with \"" +
                   version.engine + "\"): how old its signatures are cannot be told");
    return;
  }
  std::time_t reference = options_.wallClock();
  std::string than = "today";
  if (Result<std::optional<clamd::DailyVersion>> local = FolderDailyVersion(options_.localDatabaseDir);
      local && *local && (*local)->built > 0) {
    reference = (*local)->built;
    than = "this machine's (" + daily(**local) + " of " + date(reference) + " in " + options_.localDatabaseDir + ")";
  }
  const std::time_t behind = reference - version.daily->built;
  if (behind <= kRemoteAgeLimit) return;
  messages_.Warn(description_.label + " holds signatures of " + date(version.daily->built) + " (" +
                 daily(*version.daily) + "), " + std::to_string(behind / kDay) + " days older than " + than +
                 ": its own updates may have stopped, and what is newer it does not know");
}

}  // namespace vs::engine
