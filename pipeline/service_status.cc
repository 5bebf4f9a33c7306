#include "pipeline/service_status.h"

#include <algorithm>

namespace vs::pipeline {

namespace {

std::string count(std::size_t n, const char* one, const char* many) {
  return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

std::string StatusLine(const StatusFacts& facts) {
  std::string line = "watching " + count(facts.folders, "folder", "folders");
  if (facts.unwatched > 0) line += " (" + std::to_string(facts.unwatched) + " not watched: limit)";
  line += "; " + (facts.waiting == 0 ? std::string("no files") : count(facts.waiting, "file", "files")) +
          " waiting";
  if (!facts.engine.empty()) line += "; engine: " + facts.engine;
  return line;
}

ServiceStatus::ServiceStatus(settle::ChangeSignal& changed, ServiceStatusOptions options)
    : changed_(changed), options_(std::move(options)) {
  const StatusFacts facts = options_.facts();
  lastLine_ = StatusLine(facts);
  send("READY=1\nSTATUS=" + lastLine_);
  if (options_.sampled) options_.sampled(facts);
  thread_ = std::thread([this] { run(); });
}

ServiceStatus::~ServiceStatus() {
  ending_.store(true);
  changed_.Interrupt();
  thread_.join();
}

void ServiceStatus::Stopping() {
  if (stopping_.exchange(true)) return;
  send("STOPPING=1\nSTATUS=stopping");
}

void ServiceStatus::send(const std::string& state) const {
  (void)options_.notify(state);  // best effort: a manager that is gone cannot be told so
}

StatusFacts ServiceStatus::sample() {
  StatusFacts facts = options_.facts();
  std::string line = StatusLine(facts);
  // After STOPPING=1 the manager shows "stopping"; a count must not replace it.
  if (line != lastLine_ && !stopping_.load()) send("STATUS=" + line);
  lastLine_ = std::move(line);
  if (options_.sampled) options_.sampled(facts);
  return facts;
}

void ServiceStatus::run() {
  using Clock = std::chrono::steady_clock;
  Clock::time_point lastSample = Clock::now();
  Clock::time_point nextPet = lastSample;  // the first pet goes at once
  bool busy = true;  // unknown yet: sample again a gap after the first
  bool dirty = false;
  while (!ending_.load()) {
    const Clock::time_point now = Clock::now();
    // While files wait or one is in hand, the counts change without anyone
    // raising the signal (the worker takes files): keep sampling then.
    if ((dirty || busy) && now >= lastSample + options_.minGap) {
      const StatusFacts facts = sample();
      lastSample = now;
      dirty = false;
      busy = facts.waiting > 0 || facts.scanning;
    }
    if (options_.petEvery && now >= nextPet) {
      if (options_.progressing()) send("WATCHDOG=1");
      nextPet = now + *options_.petEvery;
    }
    std::optional<Clock::time_point> deadline;
    if (dirty || busy) deadline = lastSample + options_.minGap;
    if (options_.petEvery) deadline = deadline ? std::min(*deadline, nextPet) : nextPet;
    if (changed_.WaitUntil(deadline)) dirty = true;
  }
}

}  // namespace vs::pipeline
