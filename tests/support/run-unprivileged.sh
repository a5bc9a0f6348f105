#!/bin/sh
# Runs a test program as an unprivileged user (nobody) when started as root,
# else as is: for the paths a program takes without the rights a boost needs.
# The program is copied to a scratch folder the user can read, whatever the
# permissions of the build tree.
set -eu
prog=$1
shift
if [ "$(id -u)" != 0 ]; then
  exec "$prog" "$@"
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
chmod 755 "$scratch"
cp "$prog" "$scratch/"
mkdir "$scratch/home"
chown 65534:65534 "$scratch/home"
cd "$scratch/home"
HOME="$scratch/home" TMPDIR="$scratch/home" XDG_RUNTIME_DIR="$scratch/home" \
  setpriv --reuid=65534 --regid=65534 --clear-groups "$scratch/$(basename "$prog")" "$@"
