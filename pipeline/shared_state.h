// Every piece of state the scanning pipeline shares between its threads, in
// one place, with its owner and its guard.
//
//  State        Owner        Used by                          Guard
//  newFiles     changes      watcher threads, settle loop     its SyncMap's mutex; compound
//  hasFiles     changes      watcher threads, scan worker       steps also hold changes' lock
//                                                                 (see below)
//  scanFile     SharedState  settle loop and shutdown put,    its own mutex; holds no item
//                              the scan worker takes (and       beyond the one being handed;
//                              chooses, through the loop's      the settle order is used
//                              source, while files wait)        under it only
//  running      SharedState  main thread writes, settle       atomic (sequentially
//                              loop reads                       consistent)
//  lastNotify   notices      scan worker (every notice)       atomic compare-and-set
//  downloadDir  SharedState  main thread sets it before any   none: constant once built
//                              thread starts; all read it
//  wake count   Tracker      watcher threads, shutdown        the Tracker's mutex
//  idle flag    Tracker      settle loop sets it around its   the Tracker's mutex
//                              wait; watcher threads read it
//                              to decide whether to wake it
//  private      the worker's scan worker starts and uses     PrivateClamd's own mutex
//   engine       engine       it; its idle thread stops it
//  backlog      changes      scan worker counts hasFiles      hasFiles' mutex (one walk)
//                              to choose an engine
//  retries      the worker's scan worker counts failures;   the Retrier's mutex; the
//                 Retrier      its thread requeues through      requeue runs outside it
//                                the tracker when one is due
//  busy, taken  ScanWorker   worker writes; the quiet keeper  atomics; read together with
//                              and shutdown read                newFiles by Pipeline::Quiet
//  changes      RunWatching  watcher threads count, the       atomic counter
//                              quiet keeper reads
//  running scan CommandEngine worker sets and clears it,      the engine's mutex
//                              a stop cancels it
//  stop flag    ChoosingEngine a stop sets it (any thread);   atomic, sticky (seq_cst)
//                              the worker reads it before
//                              every engine step
//  engine in    ChoosingEngine worker sets the engine or the  ChoosingEngine's currentMu_
//   hand, PING                  PING socket in use; a stop
//                               cancels or shuts it down
//  private      PrivateClamd worker starts it and waits for   PrivateClamd's mutex, not held
//   start                     its PING; a stop interrupts     during the wait; the interrupt
//                             the wait                        flag is an atomic set under it
//  owed files   ScanWorker   worker only (and the state        none: one thread; the state
//                              folder's "owed" list)            file is rewritten whole
//  notice queue notices      senders admit and queue; its     the queue's mutex (lastNotify's
//                              thread runs notify-send          CAS is made under it); notify-
//                                                               send runs outside it
//  stage marks  Tracker,     each loop marks its own stage;   one atomic word each
//               ScanWorker     the status thread reads them
//  file times   ScanWorker   worker adds; the status thread   its own mutex
//                              reads them for an estimate
//  engine name  the worker's scans set it; the status         atomic pointer to a static text
//               engine         thread reads it
//  change       RunWatching  the tracker (watcher threads)    an atomic flag, and its own
//   signal                     raises it; the status thread     mutex for the wait
//                              waits on it
//  backlog      RunWatching  the status thread only           none: confined
//   watch
//
// Compound steps on the change book (check a map, then change one or both)
// exist only as ChangeBook members (Record, Forget, SettleIf, TakeForScan);
// each takes the book's own mutex, before a map's, and releases it before it
// returns. Users of newFiles() and hasFiles() make single map operations only
// (the settle loop's walk, the tests' reads), and never hold the book's lock.
// A scan's output is read on the worker's own thread, so nothing of one scan
// is shared. The watcher's own state is its business (fs/).
#pragma once

#include <atomic>
#include <string>

#include "base/clock.h"
#include "output/notice.h"
#include "settle/change_book.h"
#include "settle/handoff.h"

namespace vs::pipeline {

// Created by the main thread before the pipeline's threads start and kept
// until after they have been joined.
// Thread safety: each member is safe on its own as stated above.
struct SharedState {
  SharedState(std::string downloadDirIn, output::DesktopNoticeOptions noticeOptions, const Clock& clock)
      : changes(clock), notices(std::move(noticeOptions), clock),
        downloadDir(std::move(downloadDirIn)) {}

  settle::ChangeBook changes;              // newFiles and hasFiles
  settle::Handoff scanFile;                // settle loop -> scan worker; "" stops the worker
  std::atomic<bool> running{false};  // keeps the settle loop going
  output::DesktopNotices notices;                // owns lastNotify; notifyDelay in its options
  const std::string downloadDir;   // decides the start, safe and failure notices
};

}  // namespace vs::pipeline
