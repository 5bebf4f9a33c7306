/*
 * Decides when a pile of waiting files is told and puts it into words. BacklogWatch turns a series
 * of readings into one signal per backlog, while BusiestFolder and AboutTime work out the folder
 * and the duration that the texts mention. The texts leave out whichever of these is unknown.
 */
#include "pipeline/backlog.h"

#include <unordered_map>

#include "output/report_escape.h"

namespace vs::pipeline {

namespace {

std::string leftText(const Backlog& backlog) {
  return backlog.left ? AboutTime(*backlog.left) + " left" : std::string();
}

// Returns the longest root that is `path` itself or a folder above it.
const std::string* rootOf(const std::string& path, const std::vector<std::string>& roots) {
  const std::string* best = nullptr;
  for (const std::string& root : roots) {
    // The check for '/' keeps a root /u/Docs from claiming /u/Docs2/x.
    const bool holds = path.starts_with(root) && (path.size() == root.size() || path[root.size()] == '/');
    if (holds && (best == nullptr || root.size() > best->size())) best = &root;
  }
  return best;
}

}  // namespace

std::string BacklogTitle(std::size_t files) { return "Scanning " + std::to_string(files) + " New Files"; }

std::string BacklogBody(const Backlog& backlog) {
  std::string left = leftText(backlog);
  if (backlog.folder.empty()) {
    if (left.empty()) return std::to_string(backlog.files) + " files wait to be scanned.";
    left[0] = static_cast<char>(left[0] - 'a' + 'A');  // "less" or "about"
    return left + ".";
  }
  return "Most of them are in " + backlog.folder + (left.empty() ? "." : "; " + left + ".");
}

std::string BacklogLine(const Backlog& backlog) {
  std::string line = std::to_string(backlog.files) + " files are waiting to be scanned";
  if (!backlog.folder.empty()) line += ", most of them in " + output::EscapeForReport(backlog.folder);
  if (backlog.left) line += "; " + leftText(backlog);
  return line;
}

std::string AboutTime(std::chrono::seconds left) {
  const auto s = left.count();
  if (s < 60) return "less than a minute";
  // Rounds to the nearest minute: 89 s gives 1 and 90 s gives 2. Hours take over at 5400 s, where
  // (5400 + 1800) / 3600 is already 2, so "hours" never needs a singular.
  if (s < 90 * 60) {
    const auto minutes = (s + 30) / 60;
    return "about " + std::to_string(minutes) + (minutes == 1 ? " minute" : " minutes");
  }
  return "about " + std::to_string((s + 1800) / 3600) + " hours";
}

std::string BusiestFolder(const std::vector<std::string>& files, const std::vector<std::string>& roots) {
  std::unordered_map<std::string, std::size_t> held;
  for (const std::string& file : files) {
    const std::string* root = rootOf(file, roots);
    std::string folder = file.substr(0, file.rfind('/'));
    // Climbs from the file's own folder to its root, counting the file once at each level. A file
    // that is itself the root stops after one count, its folder being shorter than the root.
    for (;;) {
      ++held[folder];
      // Without a root that holds it, a file counts for its own folder only.
      if (root == nullptr || folder.size() <= root->size()) break;
      folder.resize(folder.rfind('/'));
    }
  }
  std::string best;
  std::size_t most = 0;
  for (const auto& [folder, count] : held) {
    // A folder counts at least what any folder below it does, so ties go to the longer path: if
    // all files lie in /r/a/b, it wins over /r/a and /r.
    if (count > most || (count == most && folder.size() > best.size())) {
      best = folder;
      most = count;
    }
  }
  return best;
}

bool BacklogWatch::Observe(std::size_t waiting, std::uint64_t scanned, std::int64_t nowNanos) {
  switch (state_) {
    case State::kCalm:
      if (waiting <= kBacklogFiles) return false;
      state_ = State::kGathering;
      scannedAtStart_ = scanned;
      startNanos_ = nowNanos;
      // The reading that opens a backlog is never the one that tells it, as no scans and no time
      // have passed since the start values were set.
      [[fallthrough]];
    case State::kGathering: {
      if (waiting == 0) {
        state_ = State::kCalm;  // drained before it was worth telling
        return false;
      }
      const bool sampled = scanned - scannedAtStart_ >= kBacklogSample ||
                           std::chrono::nanoseconds(nowNanos - startNanos_) >= kBacklogPatience;
      // A count that sinks to 100 or less without reaching 0 only delays the telling: the start
      // values stay, and a later reading above 100 can tell at once.
      if (waiting <= kBacklogFiles || !sampled) return false;
      state_ = State::kTold;
      return true;
    }
    case State::kTold:
      if (waiting == 0) state_ = State::kCalm;
      return false;
  }
  return false;
}

}  // namespace vs::pipeline
