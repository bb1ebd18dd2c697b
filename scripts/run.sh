#!/bin/bash
# Builds ostrelle (Release, build/release), starts the test gateway with a demo account on
# loopback and runs ostrelle against it, every folder of the client under build/demo/. Prints
# the gateway's address and the account to log in with; the gateway ends with the client.
# Runs as the user; only missing packages need root (scripts/install-deps.sh).
# HV_OSTRELLE=<path of an ostrelle already built> skips the Release build (the CI's demo check
# runs the sanitizer tree's program). HV_DEMO_DIR=<folder> keeps the demo's folders there instead
# of build/demo (the test command's demo check has its own, away from the user's demo).
# Started by root in another account's clone it refuses at once, naming the command that runs it
# as the clone's owner: what it made there (build/release, build/demo) would be root's, and the
# owner's next run could not use it. A caller that names both its program and its demo folder
# (the test command's demo check, which hands back what it made) is served. The clone is the
# one the script is in, found through links to it or to the script.

# Run by root, nothing of the caller's shell steers it: before any command, no CDPATH and the
# system's folders in PATH; then the script starts again in a shell that takes no function from its
# environment (in POSIX mode, exec is found before a function of that name), and goes on in
# scripts/root-start.sh. Root is told by the owner of / (EUID may come from the environment).
CDPATH='' hv_caller_path=${PATH-} PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
if [[ -O / && $- != *p* ]]; then
  POSIXLY_CORRECT=1
  exec /usr/bin/env -u POSIXLY_CORRECT PATH="$hv_caller_path" /bin/bash -p -- "$0" "$@"
fi
# shellcheck source=scripts/root-start.sh
source "$(dirname -- "$(realpath -- "${BASH_SOURCE[0]}")")/root-start.sh"
set -euo pipefail

root="$(cd "$(dirname -- "$(realpath -- "${BASH_SOURCE[0]}")")/.." && pwd -P)"
demo="$(realpath -m "${HV_DEMO_DIR:-$root/build/demo}")"
user="demo"
password="demo-pass"

usage() {
  cat <<'TEXT'
Usage: scripts/run.sh [ostrelle://URL]

Builds ostrelle (Release, build/release), starts a demo gateway on 127.0.0.1 and runs ostrelle
against it, with every folder of the client under build/demo/. It prints the server, the port,
the user and the password to type into the login window. Quitting ostrelle ends the gateway.

  -h, --help   print this text and exit

A launch URL (ostrelle://...) is handed to the client. Without a display, run it under a
virtual one: xvfb-run -a scripts/run.sh
TEXT
}

for arg in "$@"; do
  case "$arg" in
    -h | --help)
      usage
      exit 0
      ;;
    -*)
      echo "run.sh: unknown option: $arg" >&2
      usage >&2
      exit 2
      ;;
  esac
done

owner="$(stat -L -c %u "$root")"
if [[ "$(id -u)" == 0 && "$owner" != 0 && (-z "${HV_OSTRELLE:-}" || -z "${HV_DEMO_DIR:-}") ]]; then
  name="$({ getent passwd "$owner" || true; } | cut -d: -f1)"
  command="$(printf %q "$root/scripts/run.sh")"
  for arg in "$@"; do command+=" $(printf %q "$arg")"; done
  echo "run.sh: this clone belongs to ${name:-the account of uid $owner}; run as root, what it builds" >&2
  echo "        and its demo folder would be root's. Run it as ${name:-that account}:" >&2
  # By its full path: a root shell of a plain su has no sbin folder in its PATH.
  [[ -n "$name" ]] && command="/usr/sbin/runuser -u $name -- $command"
  echo "        $command" >&2
  exit 1
fi

# The two ways to run the package installer as root with root's own environment (su without "-"
# would hand root's shell the caller's).
install_deps() {
  local script
  script="$(printf %q "$root/scripts/install-deps.sh")"
  echo "scripts/install-deps.sh as root: sudo $script, or without sudo su - -c $(printf %q "$script")"
}

if [[ -z "${DISPLAY:-}" && -z "${WAYLAND_DISPLAY:-}" ]]; then
  echo "run.sh: no display (neither DISPLAY nor WAYLAND_DISPLAY is set)." >&2
  echo "        Start it from a desktop session, or under a virtual one: xvfb-run -a scripts/run.sh" >&2
  if ! command -v xvfb-run >/dev/null 2>&1; then
    echo "        (xvfb-run comes with the packages the build needs; installing them needs root once:" >&2
    echo "        $(install_deps))" >&2
  fi
  exit 1
fi

app="${HV_OSTRELLE:-}"
tools=(python3 openssl)
[[ -z "$app" ]] && tools+=(cmake ninja)
missing=()
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
[[ -e /usr/lib/x86_64-linux-gnu/cmake/Qt6/Qt6Config.cmake || -e /usr/lib/aarch64-linux-gnu/cmake/Qt6/Qt6Config.cmake ]] ||
  missing+=("Qt 6")
if ((${#missing[@]})); then
  echo "run.sh: missing: ${missing[*]}; installing them needs root once:" >&2
  echo "        $(install_deps)" >&2
  exit 1
fi

# One demo at a time: a second one would start a second gateway and client on the same folders.
mkdir -p "$demo"
chmod 700 "$demo"
exec 9<>"$demo/run.lock"
if ! flock -n 9; then
  echo "run.sh: the demo already runs (process $(cat "$demo/run.pid" 2>/dev/null || echo '?')); quit its ostrelle first." >&2
  exit 1
fi
echo "$$" >"$demo/run.pid"

if [[ -n "$app" ]]; then
  app="$(realpath "$app")"
  if [[ ! -x "$app" ]]; then
    echo "run.sh: HV_OSTRELLE names no program: $app" >&2
    exit 1
  fi
else
  export CCACHE_DIR="${CCACHE_DIR:-$HOME/.cache/ccache}" CCACHE_BASEDIR="$root"
  cmake -S "$root" -B "$root/build/release" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$root/build/release" --target ostrelle
  app="$root/build/release/app/ui/app/ostrelle"
fi

# The client's folders, private as the client expects them.
for d in config config/ostrelle data state cache gateway; do
  mkdir -p "$demo/$d"
  chmod 700 "$demo/$d"
done
cp "$root/tests/gateway/demo/demo_script.json" "$demo/gateway/script.json"

gateway_pid=""
cleanup() {
  if [[ -n "$gateway_pid" ]]; then
    kill "$gateway_pid" 2>/dev/null || true
    wait "$gateway_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The gateway keeps its last port while that is free, so that the saved login still finds it.
last_port="$(cat "$demo/gateway/port" 2>/dev/null || true)"
[[ "$last_port" =~ ^[0-9]+$ ]] || last_port=0
python3 "$root/tests/gateway/server/hv_test_gateway.py" --workdir "$demo/gateway" \
  --port "$last_port" --script "$demo/gateway/script.json" --records "$demo/gateway/records.jsonl" \
  >"$demo/gateway/stdout.log" 2>"$demo/gateway/stderr.log" 9>&- &
gateway_pid=$!
port=""
for _ in $(seq 1 100); do
  port="$(sed -n 's/^PORT \([0-9]*\)$/\1/p' "$demo/gateway/stdout.log" | head -n1)"
  [[ -n "$port" ]] && break
  if ! kill -0 "$gateway_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if [[ -z "$port" ]]; then
  echo "run.sh: the demo gateway did not start (no free port on 127.0.0.1?):" >&2
  cat "$demo/gateway/stderr.log" >&2
  exit 1
fi

echo "$port" >"$demo/gateway/port"

# The demo certificate is pinned for its address and port; verification stays on. Only the
# demo's own keys are written: whatever else the user changed stays.
fingerprint="$(openssl x509 -noout -fingerprint -sha1 -in "$demo/gateway/server.pem" | sed 's/^[^=]*=//')"
python3 - "$demo/config/ostrelle/settings.json" "127.0.0.1:$port" "127.0.0.1:$last_port" \
  "$fingerprint" <<'PY'
import json, os, sys
path, address, last_address, fingerprint = sys.argv[1:]
try:
    with open(path, encoding="utf-8") as f:
        settings = json.load(f)
    if not isinstance(settings, dict):
        settings = {}
except (OSError, ValueError):
    # First start: the demo logs in by hand until the user ticks automatic login.
    settings = {"HVXIsAutoLoginFlag": False}
pins = settings.get("gateway_pinned_fingerprints")
pins = [p for p in pins if isinstance(p, str)] if isinstance(pins, list) else []
# The pin of the demo gateway's last port and any other pin of its certificate give way to
# this start's; the user's own pins stay.
settings["gateway_pinned_fingerprints"] = [
    p for p in pins
    if not p.startswith(last_address + "=") and not p.endswith("=" + fingerprint)
] + [address + "=" + fingerprint]
settings["keychain_service"] = "ostrelle-demo"
tmp = path + ".tmp"
if os.path.lexists(tmp):
    os.unlink(tmp)
fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
with os.fdopen(fd, "w", encoding="utf-8") as f:
    json.dump(settings, f, indent=1, ensure_ascii=False)
    f.write("\n")
os.replace(tmp, path)
PY

# The desktop entry and the URL scheme, in the user's own data folder.
"$root/scripts/install-desktop-entry.sh" "$app"

cat <<TEXT

  Server address: 127.0.0.1
  Port:           $port
  User:           $user
  Password:       $password
  (any other password is refused by the gateway)

TEXT

XDG_CONFIG_HOME="$demo/config" XDG_DATA_HOME="$demo/data" XDG_STATE_HOME="$demo/state" \
  XDG_CACHE_HOME="$demo/cache" "$app" "$@" 9>&- &
app_pid=$!
trap 'kill -TERM "$app_pid" 2>/dev/null || true' TERM INT
status=0
wait "$app_pid" || status=$?
# A signal handed on above interrupted the first wait: wait for the client's own end.
if kill -0 "$app_pid" 2>/dev/null; then wait "$app_pid" || status=$?; fi
exit "$status"
