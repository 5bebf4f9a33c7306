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
# Usage: scripts/test.sh [rel|asan|tsan|release ...]   (default: all four)
set -uo pipefail
cd "$(dirname "$0")/.." || exit 1

bash scripts/install-deps.sh || exit 1

jobs=$(nproc)
configs=("$@")
[ ${#configs[@]} -eq 0 ] && configs=(rel asan tsan release)

# ThreadSanitizer cannot map its shadow memory with the largest address-space
# randomisation of recent kernels; lower it for this run when we may, and put
# the machine's value back when the script ends, however it ends.
if [[ " ${configs[*]} " == *" tsan "* ]] && [ "$(id -u)" -eq 0 ]; then
  bits=$(sysctl -n vm.mmap_rnd_bits 2>/dev/null || echo 0)
  if [ "$bits" -gt 28 ] && sysctl -qw vm.mmap_rnd_bits=28; then
    trap 'sysctl -qw vm.mmap_rnd_bits="$bits"' EXIT
  fi
fi

failed=()
echo "=== shellcheck"
if ! shellcheck scripts/*.sh e2e/*.sh .ci/run packaging/debian/postinst packaging/debian/postrm; then failed+=(shellcheck); fi

for cfg in "${configs[@]}"; do
  case "$cfg" in
    rel)  cmake_args=(-DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo); ctest_args=() ;;
    release) cmake_args=(-DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=Release); ctest_args=(-L unit) ;;
    asan) cmake_args=(-DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_BUILD_TYPE=Debug -DVS_SANITIZE=address -DVS_FUZZ=ON)
          ctest_args=() ;;
    tsan) cmake_args=(-DCMAKE_CXX_COMPILER=g++ -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVS_SANITIZE=thread -DVS_BENCH=OFF)
          ctest_args=(-L concurrent) ;;
    *) echo "unknown configuration $cfg" >&2; exit 2 ;;
  esac
  echo "=== $cfg: configure and build"
  dir="build/$cfg"
  [ "$cfg" = release ] && dir=build/release-all  # build/release is scripts/start.sh's
  cmake_args=(-DVS_WERROR=ON -DVS_TESTS=ON -DVS_BENCH=ON "${cmake_args[@]}")  # later -D wins
  mkdir -p build
  if ! cmake -S . -B "$dir" "${cmake_args[@]}" >"$dir.configure.log" 2>&1; then
    cat "$dir.configure.log"; failed+=("$cfg"); continue
  fi
  if ! cmake --build "$dir" -j"$jobs"; then failed+=("$cfg"); continue; fi
  if [ "$cfg" = asan ]; then
    echo "=== $cfg: clang-tidy"
    # Every source file of the compilation database outside the build folders.
    if ! run-clang-tidy-16 -p "$dir" -j"$jobs" -quiet "^$PWD/(?!build/)" >"$dir.tidy.log" 2>&1; then
      grep -E -A3 'error:|warning:' "$dir.tidy.log"; failed+=("$cfg-tidy")
    fi
  fi
  echo "=== $cfg: test"
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1"
  if ! (cd "$dir" && ctest --output-on-failure -j"$jobs" --timeout 600 "${ctest_args[@]}"); then
    failed+=("$cfg")
  fi
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "FAILED configurations: ${failed[*]}"
  exit 1
fi
echo "all configurations passed: ${configs[*]}"
