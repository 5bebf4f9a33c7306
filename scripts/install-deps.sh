#!/usr/bin/env bash
# Installs, with apt-get, every Debian package that the build, the tests and
# the service need. Packages already present are skipped, so running it again
# is cheap. Needs root (or sudo) on Debian 12.
set -euo pipefail

packages=(
  cmake make g++ clang-16 libclang-rt-16-dev clang-tidy-16 pkg-config
  libre2-dev libgtest-dev libgmock-dev libbenchmark-dev
  clamav sudo libnotify-bin dbus inotify-tools util-linux procps
  python3-dbus python3-gi findutils coreutils
  shellcheck
)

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
