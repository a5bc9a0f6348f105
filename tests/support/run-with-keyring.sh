#!/bin/sh
# Runs a test program inside its own D-Bus session with an unlocked
# gnome-keyring (the desktop's Secret Service), in a scratch home.
set -eu
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export HOME="$scratch" XDG_RUNTIME_DIR="$scratch" XDG_DATA_HOME="$scratch/data"
mkdir -p "$XDG_DATA_HOME"
exec dbus-run-session -- sh -c '
  printf "tidewell-test" | gnome-keyring-daemon --daemonize --login >/dev/null
  gnome-keyring-daemon --start --components=secrets >/dev/null
  exec "$@"' sh "$@"
