#!/bin/sh
# Runs a program inside a private D-Bus session with an unlocked Secret Service keyring, in a
# temporary HOME, and removes that HOME afterwards. Usage: keyring_session.sh program [args...]
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT INT TERM
mkdir -m 0700 "$home/run"
status=0
HOME=$home XDG_DATA_HOME=$home/.local/share XDG_RUNTIME_DIR=$home/run \
  dbus-run-session -- sh -c '
    printf "keyring-test" | gnome-keyring-daemon --unlock --components=secrets --daemonize >/dev/null
    exec "$@"' sh "$@" || status=$?
exit $status
