#!/bin/bash
# Checks the layers of the source tree, installs what is missing, builds and runs every test:
#   1. one clang tree under AddressSanitizer + UndefinedBehaviorSanitizer: every CTest test, and
#      the libFuzzer targets (its libraries carry the fuzzers' coverage instrumentation);
#   2. a clang ThreadSanitizer tree of only the test programs whose threaded tests it runs;
#   3. a short bounded run of every libFuzzer target over its committed seeds.
# Tests labelled "root" skip themselves when not run as root. Run as root it runs this clone's
# own code (its build files, tests and scripts) as root, with root's own environment
# (scripts/root-env.sh); in another account's clone it hands what root left in the checkout
# back to the checkout's owner when it ends, and it ends by checking that nothing in the
# checkout belongs to another account (scripts/give-back.sh).

# Run by root, nothing of the caller's shell steers it: before any command, no CDPATH and the
# system's folders in PATH; then the script starts again in a shell that takes no function from its
# environment (in POSIX mode, exec is found before a function of that name), and goes on in
# scripts/root-start.sh (the caller's PATH is kept aside for root-env.sh). Root is told by the owner
# of / (EUID may come from the environment).
CDPATH='' hv_caller_path=${PATH-} PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
if [[ -O / && $- != *p* ]]; then
  POSIXLY_CORRECT=1
  exec /usr/bin/env -u POSIXLY_CORRECT PATH="$hv_caller_path" /bin/bash -p -- "$0" "$@"
fi
# shellcheck source=scripts/root-start.sh
source "$(dirname -- "$(realpath -- "${BASH_SOURCE[0]}")")/root-start.sh"
set -euo pipefail
cd "$(dirname "$0")/.."
# shellcheck source=scripts/root-env.sh
source scripts/root-env.sh
hv_root_env "$hv_caller_path"
top=$PWD
jobs=${HV_JOBS:-$(nproc)}

# The checkout as this run found it, held open: the hand-back works on this folder, whatever its
# name leads to by then.
exec {top_fd}<.
here=/proc/$$/fd/$top_fd
top_id=$(stat -L -c %d:%i "$here")
given_back=""
give_back() {
  given_back=1
  "$here/scripts/give-back.sh" "$here" "$top_id"
}
trap 'if [[ -z $given_back ]]; then give_back || true; fi' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

echo "== layers: no include from a lower room of the tree into a higher one"
scripts/check-layers.sh

scripts/install-deps.sh

export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}

# Tests start python3 hundreds of times; a version manager's shim first in PATH costs about a CPU
# second per start, so the tests call the interpreter it resolves to directly.
mkdir -p build/python
ln -sfn "$(python3 -c 'import os, sys; print(os.path.realpath(sys.executable))')" build/python/python3
export PATH=$top/build/python:$PATH
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# The build scripts/run.sh makes (Release, the system's gcc): it must print no warning, and a
# second start of run.sh, which configures again, must find nothing to do.
echo "== build (Release, gcc: the program and its libraries, as scripts/run.sh builds them)"
mkdir -p build/release
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release -j "$jobs" --target ostrelle 2>&1 | tee build/release/build.log
if grep -v '^ninja: ' build/release/build.log | grep -q 'warning:'; then
  echo "== Release build: the compiler warned (above)"
  exit 1
fi
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target ostrelle 2>&1 | tee build/release/rebuild.log
if ! grep -q '^ninja: no work to do' build/release/rebuild.log; then
  echo "== Release build: a second build with nothing changed did work (above)"
  exit 1
fi

# Both trees compile eight files of a target as one (the headers of a test program or library
# are parsed once per batch instead of once per file); names private to a file must therefore
# be unique within its target.
unity=(-DCMAKE_UNITY_BUILD=ON -DCMAKE_UNITY_BUILD_BATCH_SIZE=8)

echo "== build (ASan + UBSan, tests and libFuzzer targets)"
cmake -S . -B build/asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHV_SANITIZE=ON -DHV_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${unity[@]}" >/dev/null
cmake --build build/asan -j "$jobs"

echo "== build (TSan, threaded runtime tests, the HTTP server's, the engine's and the client's tests)"
cmake -S . -B build/tsan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DHV_TSAN=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ "${unity[@]}" >/dev/null
cmake --build build/tsan -j "$jobs" --target hv_core_runtime_tests hv_core_net_tests \
  hv_core_engine_tests hv_platform_dispatch_tests hv_platform_process_tests hv_client_kits_tests \
  hv_helper_netconfig_tests hv_client_broker_tests hv_client_facade_tests \
  hv_client_broker_gateway_tests hv_platform_dispatch_qt_tests hv_app_control_login_tests \
  hv_app_control_session_tests hv_app_control_tunnel_tests hv_app_control_service_tests \
  hv_app_ui_tools_tests hv_app_ui_prefs_tests hv_app_ui_services_tests hv_app_ui_shell_tests \
  hv_platform_keychain_tests

# The engine's tests (the only ones here on fixed ports) run beside all the others, which run
# one after another; each side's output is printed whole.
tsan_others() {
  set -e
  echo "== TSan: threads, reaper, invoke pool"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    build/tsan/tests/hv_core_runtime_tests --gtest_filter='*Thread*:*Reaper*:*InvokePool*:*Mutex*:*Logger*'
  echo "== TSan: HTTP server, its workers and connections"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    build/tsan/tests/hv_core_net_tests --gtest_filter='HttpServer.*:HttpServerLimits.*:HVSockDiag.*'

  echo "== TSan: dispatch queues, pool, process readers, notification centre"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/hv_platform_dispatch_tests
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/hv_platform_process_tests
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    build/tsan/tests/hv_client_kits_tests --gtest_filter='NotificationCenter*:AppLog*:MiscKit*'

  echo "== TSan: store file writers, store notices, interface detector, route-table analyzer"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/hv_helper_netconfig_tests \
    --gtest_filter='StoreFileTest.*:MemoryStoreTest.Watches*:NetifDetector*:MemoryStoreTest.RouteDigests*:RouteAnalyzer*'

  echo "== TSan: loopback stream, pairing peer, facade, gateway message client"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/hv_client_broker_tests
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/hv_client_facade_tests
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/hv_client_broker_gateway_tests

  echo "== TSan: the Qt main queue"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" QT_QPA_PLATFORM=offscreen \
    build/tsan/tests/hv_platform_dispatch_qt_tests

  echo "== TSan: pending portal tasks against their aborts, the shared record, the login model, the endpoint check, the core front's start-up"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    build/tsan/tests/hv_app_control_login_tests --gtest_filter='PortalMsgTaskTest.*:AuthRecordTest.SharedRecordIsMadeOnce:AuthModel*:Endpoint*'
  echo "== TSan: bounded keychain calls and the record's keychain lane on a stalled, a late and a locked Secret Service"
  echo "   (GLib's own allocator is not instrumented)"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1" \
    build/tsan/tests/hv_platform_keychain_tests --gtest_filter='KeychainStalled*:KeychainLate*:KeychainLocked*'
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1" \
    build/tsan/tests/hv_app_control_login_tests --gtest_filter='AuthRecord*KeyringIntegration.*'
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    build/tsan/tests/hv_app_control_session_tests --gtest_filter='HalvarStart*:HalvarCommands*:HalvarUserdata*:SessionModel*:SessionDrop*:Launch*'

  echo "== TSan: tunnel controller, its helper link, the helper's installation, logind sleep layer"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/hv_app_control_tunnel_tests

  echo "== TSan: the local VPN-service API's workers, its bridge and hooks"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
    build/tsan/tests/hv_app_control_service_tests --gtest_filter='VPNServiceIntegration.*:VPNServiceDropIntegration.*:VPNServiceBridge.*:VPNServiceBrowserIntegration.*'

  echo "== TSan: the tools window's probes and route reads, the preferences' text built on the pool"
  echo "   (Qt's own lists are not instrumented)"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1" \
    QT_QPA_PLATFORM=offscreen build/tsan/tests/hv_app_ui_tools_tests
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1" \
    QT_QPA_PLATFORM=offscreen build/tsan/tests/hv_app_ui_prefs_tests
  echo "== TSan: the main page's first launch from two threads, the application's watchdog and notices,"
  echo "   a start beside an instance that stopped listening"
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" QT_QPA_PLATFORM=offscreen \
    build/tsan/tests/hv_app_ui_services_tests --gtest_filter='*TwoThreads*'
  TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ignore_noninstrumented_modules=1" \
    QT_QPA_PLATFORM=offscreen build/tsan/tests/hv_app_ui_shell_tests \
    --gtest_filter='AppDelegate*:SingleInstanceGui.AnInstanceThatStopped*:SingleInstanceGui.AStartWaitingOnTheLock*:SingleInstanceGui.AMessageTheInstanceDidNotConfirm*'
}
tsan_others >build/tsan/others.log 2>&1 &
others=$!
echo "== TSan: the engine (core thread, dock, contexts, resolver, connectors, hub and handlers)"
engine_status=0
TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" build/tsan/tests/hv_core_engine_tests ||
  engine_status=$?
others_status=0
wait "$others" || others_status=$?
cat build/tsan/others.log
if [ "$engine_status" -ne 0 ] || [ "$others_status" -ne 0 ]; then
  echo "== TSan: a test above failed"
  exit 1
fi

echo "== fuzz smoke runs"
fuzz/run-smoke.sh build/asan "${HV_FUZZ_SECONDS:-10}" "$jobs"

echo "== CTest (ASan + UBSan)"
cd build/asan
# Most tests spend part of their time waiting on sockets and child processes: two more than
# the cores keep the cores busy.
ctest --output-on-failure -j $((jobs + 2)) --timeout 300

echo "== GUI tests again on a real X server, with their screenshots checked"
cd -P "$here"
scripts/screenshots.sh build/asan

echo "== the checkout belongs to its owner"
# What this run made, and whatever root left there before, goes back to the owner; what still
# belongs to yet another account is listed with the command that hands it back.
give_back
