#!/bin/sh
# Runs a command with a fresh, unlocked gnome-keyring as the Secret Service of the current
# (private) D-Bus session: dbus-run-session -- sh with_secret_service.sh CMD...
# The keyring daemon ends with the session's bus.
set -eu
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# The login password creates and unlocks the "login" keyring, the default collection.
printf 'zorvi-test' | gnome-keyring-daemon --daemonize --login >/dev/null
gnome-keyring-daemon --start --components=secrets >/dev/null
ZORVI_SECRET_SERVICE_TEST=1 "$@"
