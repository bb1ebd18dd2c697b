#!/bin/sh
# Runs a program inside a private D-Bus session with an unlocked Secret Service keyring, in a
# temporary HOME, and removes that HOME afterwards. Usage: keyring_session.sh program [args...]
# With HV_KEYRING_SECOND_LOCKED set, a second keyring "old" sits beside the login keyring and
# stays locked: a copy of the login keyring's file holding one item (service "hv-old", which the
# login keyring then drops), loaded by a daemon started again, which unlocks only the login
# keyring.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -m 0700 "$home/run"
status=0
HOME=$home XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/run \
  dbus-run-session -- sh -c '
    printf "keyring-test" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
    if [ -n "${HV_KEYRING_SECOND_LOCKED:-}" ]; then
      printf "kept" | secret-tool store --label=old service hv-old account kept
      cp "$XDG_DATA_HOME/keyrings/login.keyring" "$XDG_DATA_HOME/keyrings/old.keyring"
      secret-tool clear service hv-old account kept
      printf "keyring-test" |
        gnome-keyring-daemon --replace --unlock --components=secrets --daemonize >/dev/null 2>&1
    fi
    exec "$@"' sh "$@" || status=$?
exit $status
