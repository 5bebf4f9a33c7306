#!/usr/bin/env bash
# Builds the service (Release) in build/release and runs it in the foreground
# from the build folder, after installing the Debian packages it needs.
# Arguments are passed on to the service (further folder names to watch);
# JOBS limits the parallel build jobs (default: all processors).
# Stop it with Ctrl-C. For a permanent set-up see the README (systemd user
# unit and sudo rules).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh service

dir=build/release
mkdir -p build
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVS_TESTS=OFF -DVS_BENCH=OFF >"$dir.configure.log" 2>&1 \
  || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j"${JOBS:-$(nproc)}" --target virusscand virusscan-quarantine

# The service itself says at start when the signature database is missing or old.
if [ "$(id -u)" -ne 0 ] && ! sudo -n true 2>/dev/null &&
   ! sudo -n -l nice -n 15 clamscan -r --bell --move=/VirusScan/quarantine \
       --exclude-dir=/VirusScan/quarantine /dev/null >/dev/null 2>&1; then
  echo "start: warning: sudo asks for a password for the scan command; install" \
       "packaging/sudoers.virusscan (see the README), or every scan will fail" >&2
fi

echo "start: running $dir/daemon/virusscand${*:+ $*} (Ctrl-C stops it)"
exec "$dir/daemon/virusscand" "$@"
