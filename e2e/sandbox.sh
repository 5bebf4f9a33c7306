#!/usr/bin/env bash
# Runs one command as root inside a throw-away sandbox, for the end-to-end
# tests of the scanning service:
#   - private mount and PID namespaces (unshare); when the command ends, the
#     kernel kills everything left inside and every mount below disappears;
#   - "/" seen through an overlay whose upper layer is a tmpfs, so the real
#     sudo, mkdir, chmod and clamscan may create /VirusScan, and a test may add
#     users or sudoers rules, without touching the host;
#   - the service's own files of the host hidden (/VirusScan, the sudo rules,
#     installed gates), and this build's gate installed (VS_E2E_GATE,
#     VS_E2E_GATE_AT);
#   - /var/lib/clamav replaced by a tmpfs holding only a signature database
#     generated here: one .ndb line for a harmless marker text (exported to the
#     command as VS_E2E_MARKER), so any real database of the host is hidden;
#   - a private D-Bus session bus (dbus-run-session) whose own service folder
#     starts notice_recorder.py for org.freedesktop.Notifications; every notice
#     lands in $VS_E2E_NOTICES as one JSON line. A number of seconds written
#     to $VS_E2E_NOTICE_DELAY makes the recorder hang that long on each notice.
# The repository, the folder of the command, the folder of the gate it
# installs and every folder named by --bind=DIR (the build folder of the
# programs the command runs, say) are bound read-only into the sandbox at
# their own paths, in case they live on another file system than "/" or below
# /tmp, which the sandbox replaces. The folders above them are made
# searchable for every user in the overlay, so that the unprivileged users a
# test makes can run what was built in a home folder of mode 0700.
#
# Usage: sandbox.sh [--bind=DIR ...] COMMAND [ARGS...]
# Exit status: the command's, or 77 when the sandbox cannot be made here
# (not root, no CAP_SYS_ADMIN, no overlayfs); the reason goes to stderr.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
repo=$(cd "$here/.." && pwd)
state=/run/vs-e2e             # inside the sandbox only
marker="virusscan end-to-end test marker 5d1c9e"  # harmless; never a real signature

skip() { echo "sandbox: cannot create the end-to-end sandbox: $*" >&2; exit 77; }

binds=()
while [[ "${1:-}" == --bind=* ]]; do
  binds+=("$(cd "${1#--bind=}" && pwd)") || { echo "sandbox.sh: no folder ${1#--bind=}" >&2; exit 2; }
  shift
done

case "${1:-}" in
  --stage=namespace) shift; stage=namespace ;;
  --stage=inside) shift; stage=inside ;;
  "") echo "usage: sandbox.sh [--bind=DIR ...] COMMAND [ARGS...]" >&2; exit 2 ;;
  *) stage=outer ;;
esac

if [ "$stage" = outer ]; then
  [ "$(id -u)" -eq 0 ] || skip "it needs root (CAP_SYS_ADMIN for mount and PID namespaces); running as uid $(id -u)"
  command -v unshare >/dev/null || skip "unshare (util-linux) is missing"
  # What the sandbox installs comes from the build folder: bind its folder too.
  if [ -n "${VS_E2E_GATE:-}" ]; then binds+=("$(cd "$(dirname "$VS_E2E_GATE")" && pwd)"); fi
  probe=$(unshare --mount --pid --fork true 2>&1) || skip "unshare --mount --pid failed: $probe"
  command_dir=$(cd "$(dirname "$(command -v "$1")")" && pwd)
  # An empty mount point for the sandbox's own tmpfs. It must not hide /tmp
  # as a whole: the repository or the command may live there (CI clones into
  # a temporary folder). Removed again when the sandbox ends.
  scratch=$(mktemp -d /tmp/vs-e2e.XXXXXX)
  trap 'rmdir "$scratch" 2>/dev/null || true' EXIT
  # --kill-child: if the test runner kills us, the whole sandbox goes too.
  # The extra folders travel to the next stage in the environment, one a line.
  VS_E2E_BINDS=$(printf '%s\n' "${binds[@]+"${binds[@]}"}")
  export VS_E2E_BINDS
  status=0
  unshare --mount --pid --fork --kill-child -- \
    "$BASH" "$here/sandbox.sh" --stage=namespace "$scratch" "$command_dir" "$@" || status=$?
  exit "$status"
fi

if [ "$stage" = namespace ]; then
  # PID 1 of the new namespace, still seeing the host's files. Root's own
  # search path from here on (mount, pivot_root, useradd and visudo live in
  # sbin), whatever the caller's was.
  export PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
  scratch=$1; command_dir=$2; shift 2
  mount --make-rprivate /
  mount -t tmpfs -o mode=0755 vs-e2e "$scratch" || skip "cannot mount a tmpfs"
  mkdir -p "$scratch/upper" "$scratch/work" "$scratch/root"
  root=$scratch/root
  mount -t overlay vs-e2e-root -o "lowerdir=/,upperdir=$scratch/upper,workdir=$scratch/work" "$root" \
    || skip "cannot mount an overlay over / (overlayfs missing or not permitted)"
  mount -t proc proc "$root/proc"
  mount --rbind /dev "$root/dev"
  mount -t tmpfs -o mode=1777 tmp "$root/tmp"
  mount -t tmpfs -o mode=0755 run "$root/run"
  mount -t tmpfs -o mode=0755 clamav "$root/var/lib/clamav"
  mapfile -t binds <<<"${VS_E2E_BINDS:-}"
  unset VS_E2E_BINDS
  for dir in "$repo" "$command_dir" "${binds[@]}"; do
    [ -n "$dir" ] || continue
    # Submounts are not part of the overlay's lower layer: bind what we need.
    mkdir -p "$root$dir"
    mount --bind "$dir" "$root$dir"
    mount -o remount,bind,ro "$root$dir"
    # A chmod here reaches the overlay's upper layer only, never the host; a
    # folder inside another bound folder is the host's own and stays as it is.
    up=$(dirname "$dir")
    while [ "$up" != / ]; do
      if [ $((0$(stat -c %a "$root$up") & 1)) -eq 0 ]; then chmod o+x "$root$up" 2>/dev/null || true; fi
      up=$(dirname "$up")
    done
  done
  # pivot_root rather than chroot: a chrooted process may not make user
  # namespaces, which a test needs to lower inotify limits for the service
  # alone. The old root is detached, so nothing of the host stays visible.
  mkdir -p "$root/.vs-e2e-old-root"
  cd "$root"
  pivot_root . .vs-e2e-old-root
  umount -l /.vs-e2e-old-root
  rmdir /.vs-e2e-old-root
  cd /
  exec "$BASH" "$here/sandbox.sh" --stage=inside "$@"
fi

# Inside the sandbox: nothing the service or its package may have left on
# this machine (the quarantine, the sudo rules, an installed gate) is seen,
# so the tests give the same result on a machine where it was installed,
# started or packaged; these removals reach the overlay's upper layer only.
rm -rf /VirusScan /etc/sudoers.d/virusscan /usr/lib/virusscan /usr/local/lib/virusscan \
  /usr/share/virusscan /usr/local/share/virusscan
# The gate of this build, installed as root's where the service runs it
# (VS_E2E_GATE: the built file; VS_E2E_GATE_AT: its fixed installed path).
if [ -n "${VS_E2E_GATE:-}" ] && [ -n "${VS_E2E_GATE_AT:-}" ]; then
  install -D -o root -g root -m 0755 "$VS_E2E_GATE" "$VS_E2E_GATE_AT"
fi
# The test database, the bus and the notice recorder.
printf 'VsE2e.Marker:0:*:%s\n' "$(printf '%s' "$marker" | od -An -tx1 -v | tr -d ' \n')" \
  >/var/lib/clamav/vs-e2e.ndb
mkdir -p "$state/services"
chmod 0755 "$state"
cat >"$state/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$state</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$state/services</servicedir>
  <policy context="default">
    <!-- Tests run the service as other users too: let every user connect. -->
    <allow user="*"/>
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
cat >"$state/services/org.freedesktop.Notifications.service" <<SERVICE
[D-BUS Service]
Name=org.freedesktop.Notifications
Exec=/usr/bin/python3 $here/notice_recorder.py $state/notices.jsonl $state/notice-delay
SERVICE
: >"$state/notices.jsonl"
export VS_E2E_MARKER=$marker VS_E2E_NOTICES=$state/notices.jsonl VS_E2E_REPO=$repo
export VS_E2E_NOTICE_DELAY=$state/notice-delay
exec dbus-run-session --config-file="$state/bus.conf" -- "$@"
