#!/usr/bin/env bash
# Installs, with apt-get, the Debian packages that building and running the
# service need and, unless the first argument is "service", those that the
# tests add. Packages already present are skipped, so running it again is
# cheap. Needs root (or sudo) on Debian 12.
# Usage: scripts/install-deps.sh [service|all]   (default: all)
set -euo pipefail

# Building and running the service (scripts/start.sh; the Debian package
# declares the run-time part of these). clamav-daemon holds clamd, which the
# service's private engine runs while files wait.
service=(
  cmake make g++ pkg-config libre2-dev libssl-dev libsystemd-dev
  clamav clamav-daemon sudo libnotify-bin findutils coreutils
)
# What the tests add: clang with its sanitizer runtimes and clang-tidy, the
# test and benchmark libraries, the e2e sandbox's bus, notice recorder and
# tools, systemd-analyze, lintian and hardening-check (devscripts) for the
# package test, shellcheck, and strace for a benchmark.
tests=(
  clang-16 libclang-rt-16-dev clang-tidy-16
  libgtest-dev libgmock-dev libbenchmark-dev
  dbus inotify-tools util-linux procps python3-dbus python3-gi systemd lintian devscripts
  shellcheck
  iproute2  # ss lets an engine test see a waiting request
  strace    # the system calls per file benchmark (bench_syscalls)
)

case "${1:-all}" in
  service) packages=("${service[@]}") ;;
  all) packages=("${service[@]}" "${tests[@]}") ;;
  *) echo "usage: install-deps.sh [service|all]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

# sudo resets the environment, so the setting goes through env on its far side.
as_root=(env DEBIAN_FRONTEND=noninteractive)
if [ "$(id -u)" -ne 0 ]; then as_root=(sudo "${as_root[@]}"); fi
echo "install-deps: installing ${missing[*]}"
"${as_root[@]}" apt-get update -qq
"${as_root[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
