#!/usr/bin/env bash
# From a fresh Debian 12 machine to a running scanner, run by the desktop
# user whose folders are to be watched:
#   1. the Debian packages that building and running the service need, with
#      clamav-daemon for the clamd of the service's private engine; when this
#      script installs clamav-daemon, Debian's always-on clamd service that
#      comes with it is turned off, so that a clamd runs only while files wait
#      (README, "Engines", says how to turn it on instead);
#   2. a Release build in build/release (the service, the quarantine lister
#      and the gate);
#   3. the gate and its sudo rules for this user (scripts/install-gate.sh);
#   4. a ClamAV signature database, with freshclam, when /var/lib/clamav has
#      none; without one (offline) the service still starts and says so;
#   5. the service: as a systemd user service when this session has a user
#      service manager (installed into /usr/local with `cmake --install`;
#      reports in `journalctl --user -u virusscan`), else in the foreground
#      in this terminal (Ctrl-C stops it).
# The steps that need root go through sudo, which may ask for your password;
# each says what it does first. Running it again only does what is missing.
# Arguments are further folder names to watch (under systemd they are kept
# in a drop-in file until the next start). JOBS limits the parallel build
# jobs (default: all processors).
set -euo pipefail
cd "$(dirname "$0")/.."

say() { echo "start: $*"; }
warn() { echo "start: $*" >&2; }

# The service belongs to one desktop user: it watches that user's home, keeps
# the quarantine record there and shows notices on that user's session bus.
# Run as root it would watch /root and show notices nowhere, which is never
# what a desktop user who typed `sudo bash scripts/start.sh` meant; so it
# refuses and names the command that does what they meant.
if [ "$(id -u)" -eq 0 ]; then
  if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    warn "not as root: as root the service would watch /root, not the folders of $SUDO_USER."
    warn "Run it as $SUDO_USER, without sudo (it asks for sudo itself where it needs root):"
  else
    warn "not as root: as root the service would watch /root, whose desktop nobody uses."
    warn "Log in as the desktop user whose folders it should watch, and run there:"
  fi
  warn "  bash scripts/start.sh${*:+ $*}"
  exit 2
fi
user=$(id -un)
if ! command -v sudo >/dev/null; then
  warn "sudo is missing, and the steps that need root run through it. As root, run:"
  warn "  apt-get install sudo && adduser $user sudo"
  warn "then log out and in again, and run: bash scripts/start.sh"
  exit 1
fi
say "steps that need root run through sudo, which may ask for your password: missing Debian packages," \
    "the gate /usr/local/lib/virusscan/virusscan-gate and its sudo rules for $user, a signature database" \
    "when there is none, and the install of the service into /usr/local under systemd"

installed() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
had_daemon=false
if installed clamav-daemon; then had_daemon=true; fi
bash scripts/install-deps.sh service
# clamav-daemon brings Debian's clamd as a system service that runs all the
# time (about 570 MB with ClamAV's database) and that its socket starts on
# the first connection. The service needs only the program: its private
# clamd runs while files wait. A clamav-daemon that was there before stays
# as it was: its owner wanted it.
if ! $had_daemon && installed clamav-daemon; then
  say "turning off Debian's always-on clamd that clamav-daemon brings (sudo systemctl disable" \
      "clamav-daemon.socket clamav-daemon.service): the service starts a clamd of its own only while files wait"
  sudo sh -c 'systemctl disable --quiet clamav-daemon.socket clamav-daemon.service &&
    { [ ! -d /run/systemd/system ] || systemctl stop clamav-daemon.socket clamav-daemon.service; }'
fi

dir=build/release
mkdir -p build
cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=Release -DVS_TESTS=OFF -DVS_BENCH=OFF >"$dir.configure.log" 2>&1 \
  || { cat "$dir.configure.log"; exit 1; }
cmake --build "$dir" -j"${JOBS:-$(nproc)}" --target virusscand virusscan-quarantine virusscan-gate

bash scripts/install-gate.sh "$dir"

# The same kinds of file as the service's own check (signature_database.cc).
has_database() {
  local f
  for f in /var/lib/clamav/*; do
    case "$f" in
      *.cvd | *.cld | *.cud | *.ndb | *.ndu | *.hdb | *.hdu | *.hsb | *.hsu | *.mdb | *.mdu | *.msb | *.msu | \
        *.ldb | *.ldu | *.cdb | *.idb | *.pdb | *.gdb | *.wdb | *.ftm | *.crb | *.yar | *.yara)
        [ -f "$f" ] && return 0 ;;
    esac
  done
  return 1
}
if ! has_database; then
  log=build/freshclam.log
  say "no signature database in /var/lib/clamav: fetching ClamAV's with sudo freshclam (needs the internet;" \
      "a few minutes; its output goes to $log)"
  # Debian's clamav-freshclam service holds freshclam's log while it runs;
  # it is stopped for this one run and started again.
  restart=false
  if systemctl is-active --quiet clamav-freshclam 2>/dev/null; then
    sudo systemctl stop clamav-freshclam && restart=true
  fi
  # timeout runs as root, after sudo's prompt: a timeout around sudo would put
  # sudo into a background process group, where it cannot read the terminal.
  # shellcheck disable=SC2024  # the log is meant to be the user's, not root's
  if sudo timeout 900 freshclam >"$log" 2>&1 && has_database; then
    say "signature database installed in /var/lib/clamav"
  else
    warn "no signature database: freshclam could not fetch one (offline? see $log), so every scan fails" \
         "until there is one; get it later with: sudo freshclam (or copy a database's *.cvd files into" \
         "/var/lib/clamav)"
  fi
  if $restart; then sudo systemctl start clamav-freshclam || true; fi
fi

if systemctl --user show-environment >/dev/null 2>&1; then
  say "installing the service into /usr/local (sudo cmake --install $dir)"
  # shellcheck disable=SC2024  # the log is meant to be the user's, not root's
  sudo cmake --install "$dir" >"$dir.install.log" || { cat "$dir.install.log"; exit 1; }
  # Folder arguments go into a drop-in that replaces the unit's command line.
  dropin=${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user/virusscan.service.d
  if [ $# -gt 0 ]; then
    mkdir -p "$dropin"
    line=/usr/local/lib/virusscan/virusscand
    for a in "$@"; do
      # Quoted for systemd, which reads \ and " in quotes, % specifiers and $ variables.
      a=${a//\\/\\\\}; a=${a//\"/\\\"}; a=${a//%/%%}; a=${a//\$/\$\$}
      line+=" \"$a\""
    done
    printf '# Written by scripts/start.sh: the folder names of its last run.\n[Service]\nExecStart=\nExecStart=%s\n' \
      "$line" >"$dropin/folders.conf"
  else
    rm -f "$dropin/folders.conf"
  fi
  systemctl --user daemon-reload
  systemctl --user enable --quiet virusscan
  systemctl --user restart virusscan  # a running one picks up the new build
  say "virusscan runs as your systemd user service, and starts again at each login."
  say "  reports:    journalctl --user -u virusscan -f"
  say "  quarantine: virusscan-quarantine"
  say "  stop:       systemctl --user stop virusscan   (disable --now: also not at the next login)"
  exit 0
fi

say "no systemd user session here: running the service in this terminal; its reports come here."
say "  quarantine: $dir/quarantine/virusscan-quarantine   stop: Ctrl-C"
say "running $dir/daemon/virusscand${*:+ $*}"
exec "$dir/daemon/virusscand" "$@"
