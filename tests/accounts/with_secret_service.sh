#!/bin/sh
# Runs a command inside the current (private) D-Bus session with a fresh, unlocked
# gnome-keyring as its Secret Service. Used as: dbus-run-session -- sh with_secret_service.sh CMD...
set -eu
home=$(mktemp -d)
trap 'kill "${GNOME_KEYRING_PID:-}" 2>/dev/null || true; rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
mkdir -p "$XDG_DATA_HOME" "$XDG_RUNTIME_DIR"
chmod 700 "$XDG_RUNTIME_DIR"
# The password creates and unlocks the login keyring, which becomes the default collection.
eval "$(printf 'zorvi-test' | gnome-keyring-daemon --unlock --components=secrets)"
export GNOME_KEYRING_PID
ZORVI_SECRET_SERVICE_TEST=1 "$@"
