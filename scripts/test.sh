#!/usr/bin/env bash
# Builds and runs every test, in four configurations:
#   rel      GCC, RelWithDebInfo: every test
#   asan     clang 16, AddressSanitizer + UndefinedBehaviorSanitizer, with the
#            libFuzzer targets: every test and a short run of each fuzzer
#   tsan     GCC, ThreadSanitizer: the tests labelled "concurrent"
#   release  GCC, Release (-O3, what users build): every target, in
#            build/release-all, and the tests labelled "unit"
# Warnings are errors in all four (VS_WERROR; a user's build leaves it off).
# The asan build also runs clang-tidy (.clang-tidy) over every source file,
# and shellcheck checks the shell scripts before any build. Exits non-zero
# when any build or test fails.
#
# Who runs what. The builds, clang-tidy, shellcheck and the tests run as the
# user who started the script. Some tests need root: the end-to-end tests
# (their sandbox needs mount and PID namespaces) and the tests of the gate
# (a root-owned gate, real sudo rules). Those are the tests that skip as the
# user, and they run again as root. So a user's run asks sudo once, at its
# start, and runs itself through it: from there it runs everything as that
# user (setpriv, with the user's own PATH) and only those tests as root, and
# gives whatever root made in build/ back to the user. `sudo bash
# scripts/test.sh` does the same. Run by root itself (a CI machine, no
# SUDO_UID), everything runs as root. Without sudo (VS_TEST_SUDO=no, or sudo
# refuses) the tests that need root are skipped, each with its reason.
#
# Usage: scripts/test.sh [rel|asan|tsan|release ...]   (default: all four)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1
repo=$PWD

configs=("$@")
[ ${#configs[@]} -eq 0 ] && configs=(rel asan tsan release)
for cfg in "${configs[@]}"; do
  case "$cfg" in
    rel | asan | tsan | release) ;;
    *) echo "usage: scripts/test.sh [rel|asan|tsan|release ...] (unknown configuration $cfg)" >&2; exit 2 ;;
  esac
done
say() { echo "test.sh: $*"; }

if [ "$(id -u)" -ne 0 ] && [ "${VS_TEST_SUDO:-yes}" != no ]; then
  say "the end-to-end tests and the gate's tests need root (mount and PID namespaces, a root-owned gate, real" \
      "sudo rules): this script runs itself once through sudo, which may ask for your password now; the builds" \
      "and every other test run as $(id -un)"
  # -v asks for the password (or finds it needs none); only then does the
  # script hand itself over, so that a refusal leaves the run to this user.
  if sudo -v; then
    exec sudo -- env VS_TEST_CALLER_PATH="$PATH" ${VS_E2E_REQUIRED:+VS_E2E_REQUIRED="$VS_E2E_REQUIRED"} \
      "$BASH" "$repo/scripts/test.sh" "$@"
  fi
  say "sudo cannot be used: the tests that need root are skipped, each with its reason" \
      "(sudo bash scripts/test.sh runs them too)"
fi

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
# The user the builds and tests run as: the one who called sudo, else whoever
# runs this (root on a CI machine, or a user without sudo).
rerun_as_root=false
if [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_UID:-}" ] && [ "$SUDO_UID" != 0 ]; then
  rerun_as_root=true
  caller_uid=$SUDO_UID
  caller_gid=${SUDO_GID:-$SUDO_UID}
  caller_name=$(id -un "$caller_uid") || exit 1
  caller_home=$(getent passwd "$caller_uid" | cut -d: -f6)
  # The PATH of the user's shell when it came through this script, else a
  # desktop user's usual one: without /usr/sbin, as the tests must manage.
  caller_path=${VS_TEST_CALLER_PATH:-/usr/local/bin:/usr/bin:/bin}
  as_caller() {
    setpriv --reuid="$caller_uid" --regid="$caller_gid" --init-groups -- \
      env -i HOME="$caller_home" USER="$caller_name" LOGNAME="$caller_name" PATH="$caller_path" \
      LANG="${LANG:-C.UTF-8}" TERM="${TERM:-dumb}" ${TMPDIR:+TMPDIR="$TMPDIR"} \
      ASAN_OPTIONS="$ASAN_OPTIONS" UBSAN_OPTIONS="$UBSAN_OPTIONS" TSAN_OPTIONS="$TSAN_OPTIONS" "$@"
  }
  say "building and testing as $caller_name; the tests that skip as $caller_name run again as root"
else
  as_caller() { "$@"; }
fi
# Runs a command as the caller with its output in the file $1, which the
# caller owns too.
as_caller_into() {
  # shellcheck disable=SC2016  # expanded by that shell, run as the caller
  as_caller /bin/sh -c 'log=$1; shift; exec "$@" >"$log" 2>&1' sh "$@"
}

cleanup() {
  if [ -n "${bits:-}" ]; then sysctl -qw vm.mmap_rnd_bits="$bits"; fi
  # What root made below build/ (ctest's Testing/ folders) is the caller's.
  if $rerun_as_root && [ -d "$repo/build" ]; then
    find "$repo/build" -xdev -uid 0 -exec chown -h "$caller_uid:$caller_gid" {} + 2>/dev/null
  fi
}
trap cleanup EXIT

bash scripts/install-deps.sh || exit 1

jobs=$(nproc)

# ThreadSanitizer cannot map its shadow memory with the largest address-space
# randomisation of recent kernels; lower it for this run when we may, and put
# the machine's value back when the script ends, however it ends. A user
# without root runs those tests without randomisation (setarch -R) instead.
tsan_run=()
if [[ " ${configs[*]} " == *" tsan "* ]]; then
  if [ "$(id -u)" -eq 0 ]; then
    old_bits=$(sysctl -n vm.mmap_rnd_bits 2>/dev/null || echo 0)
    if [ "$old_bits" -gt 28 ] && sysctl -qw vm.mmap_rnd_bits=28; then bits=$old_bits; fi
  else
    tsan_run=(setarch "$(uname -m)" -R)
  fi
fi

failed=()
skipped_for_root=0
echo "=== shellcheck"
if ! as_caller shellcheck scripts/*.sh e2e/*.sh .ci/run packaging/debian/postinst packaging/debian/postrm; then
  failed+=(shellcheck)
fi

for cfg in "${configs[@]}"; do
  run=()
  case "$cfg" in
    rel)  cmake_args=(-DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo); ctest_args=() ;;
    release) cmake_args=(-DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release); ctest_args=(-L unit) ;;
    asan) cmake_args=(-DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Debug -DVS_SANITIZE=address -DVS_FUZZ=ON)
          ctest_args=() ;;
    tsan) cmake_args=(-DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVS_SANITIZE=thread -DVS_BENCH=OFF)
          ctest_args=(-L concurrent); run=("${tsan_run[@]}") ;;
  esac
  echo "=== $cfg: configure and build"
  dir="build/$cfg"
  [ "$cfg" = release ] && dir=build/release-all  # build/release is scripts/start.sh's
  cmake_args=(-DVS_WERROR=ON -DVS_TESTS=ON -DVS_BENCH=ON "${cmake_args[@]}")  # later -D wins
  as_caller mkdir -p build
  if ! as_caller_into "$dir.configure.log" cmake -S . -B "$dir" "${cmake_args[@]}"; then
    cat "$dir.configure.log"; failed+=("$cfg"); continue
  fi
  if ! as_caller cmake --build "$dir" -j"$jobs"; then failed+=("$cfg"); continue; fi
  if [ "$cfg" = asan ]; then
    echo "=== $cfg: clang-tidy"
    # Every source file of the compilation database outside the build folders.
    if ! as_caller_into "$dir.tidy.log" run-clang-tidy-16 -p "$dir" -j"$jobs" -quiet "^$PWD/(?!build/)"; then
      grep -E -A3 'error:|warning:' "$dir.tidy.log"; failed+=("$cfg-tidy")
    fi
  fi
  echo "=== $cfg: test"
  if ! as_caller "${run[@]}" ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 "${ctest_args[@]}" \
      | as_caller tee "$dir.test.log"; then
    failed+=("$cfg")
  fi
  # ctest's own line for a skipped test: "NN/MM Test #NN: NAME ....***Skipped".
  numbers=$(sed -n 's/^.*Test *#\([0-9][0-9]*\): .*\*\*\*Skipped.*$/\1/p' "$dir.test.log" | paste -sd, -)
  [ -n "$numbers" ] || continue
  count=$(($(tr -cd , <<<"$numbers" | wc -c) + 1))
  if ! $rerun_as_root; then
    [ "$(id -u)" -eq 0 ] || skipped_for_root=$((skipped_for_root + count))
    continue
  fi
  echo "=== $cfg: the $count tests that skipped as $caller_name, as root"
  if ! "${run[@]}" ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 600 -I "0,0,0,$numbers" \
      | tee "$dir.test-as-root.log"; then
    failed+=("$cfg-as-root")
  fi
done

if [ "$skipped_for_root" -ne 0 ]; then
  say "$skipped_for_root tests skipped as $(id -un), most of them for want of root (see their reasons above);" \
      "sudo bash scripts/test.sh runs them"
fi
if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED configurations: ${failed[*]}"
  exit 1
fi
echo "all configurations passed: ${configs[*]}"
