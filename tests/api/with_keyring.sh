#!/bin/sh
# Runs a test program on a private session bus with a new GNOME Keyring whose login collection is
# created and unlocked with a throw-away password. Without the tools, the program runs alone and is told
# why (NEMBRA_KEYRING_SKIP), so its keyring cases skip with that reason.
if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null; then
  NEMBRA_KEYRING_SKIP="dbus-run-session or gnome-keyring-daemon is not installed" exec "$@"
fi
exec dbus-run-session -- sh -c '
  home=$(mktemp -d) || exit 1
  export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  if ! printf nembra-test | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null 2>&1; then
    export NEMBRA_KEYRING_SKIP="gnome-keyring-daemon could not start on the session bus"
  fi
  "$@"
  rc=$?
  rm -rf "$home"
  exit $rc' sh "$@"
