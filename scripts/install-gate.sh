#!/usr/bin/env bash
# Installs the root part of a source build for the user who runs this
# script, through sudo (which may ask for that user's password):
#   - the gate, the one program the service runs as root, as
#     /usr/local/lib/virusscan/virusscan-gate (root:root, 0755);
#   - the sudo rules that let this user, and nobody else, run the gate
#     without a password, as /etc/sudoers.d/virusscan (root:root, 0440),
#     made from packaging/sudoers.virusscan and checked with visudo first.
# What is in place already is left alone, so a second run asks for nothing.
# Ends with the check the service depends on: sudo -n -l on the gate.
# Usage: scripts/install-gate.sh [BUILD_DIR]   (default: build/release)
set -euo pipefail
cd "$(dirname "$0")/.."

gate=/usr/local/lib/virusscan/virusscan-gate
built=${1:-build/release}/gate/virusscan-gate
say() { echo "install-gate: $*"; }

# The rules name the user who runs this; root needs none.
if [ "$(id -u)" -eq 0 ]; then
  say "run this as the desktop user who runs the service, not as root: the sudo rules are made for that user" >&2
  exit 2
fi
user=$(id -un)
if [ ! -x "$built" ]; then
  say "$built is missing: build the target virusscan-gate first" >&2
  exit 1
fi

# -k ignores a password typed for an earlier sudo (install-deps.sh, say): the
# service runs `sudo -n` and has none, so only a rule without a password counts.
allowed() { sudo -k -n -l "$gate" move / >/dev/null 2>&1; }

if ! cmp -s "$built" "$gate"; then
  say "installing the gate as $gate (root:root 0755; sudo may ask for your password)"
  sudo install -D -o root -g root -m 0755 "$built" "$gate"
fi
if ! allowed; then
  say "installing the sudo rules for $user as /etc/sudoers.d/virusscan (sudo may ask for your password)"
  rules=$(mktemp)
  trap 'rm -f "$rules"' EXIT
  sed -e "s/@USER@/$user/" -e "s|@GATE@|$gate|" packaging/sudoers.virusscan >"$rules"
  sudo visudo -cqf "$rules"
  sudo install -o root -g root -m 0440 "$rules" /etc/sudoers.d/virusscan
fi
if ! allowed; then
  say "sudo still asks $user for a password for $gate, so every scan would fail; a later file in /etc/sudoers.d or /etc/sudoers may override the rules (see: sudo -l)" >&2
  exit 1
fi
say "the gate and its sudo rules for $user are in place"
