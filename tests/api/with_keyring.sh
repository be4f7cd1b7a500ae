#!/bin/sh
# Runs a test program on a private session bus with a new GNOME Keyring whose login collection is
# created and unlocked with a throw-away password, and stops that keyring afterwards. When the keyring
# cannot be started, the program still runs and is told why (NEMBRA_KEYRING_SKIP), so its keyring cases
# skip with that reason.
if ! command -v dbus-run-session >/dev/null || ! command -v gnome-keyring-daemon >/dev/null ||
   ! command -v dbus-send >/dev/null; then
  NEMBRA_KEYRING_SKIP="dbus-run-session, dbus-send or gnome-keyring-daemon is not installed" exec "$@"
fi
exec dbus-run-session -- sh -c '
  home=$(mktemp -d) || exit 1
  export HOME="$home" XDG_DATA_HOME="$home/data" XDG_RUNTIME_DIR="$home/run"
  mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
  bus() { dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus "$@" 2>/dev/null; }
  keyring_pid=
  if printf nembra-test | gnome-keyring-daemon --daemonize --unlock --components=secrets >/dev/null 2>&1; then
    # The daemon claims its bus name a moment after it forks: wait for it (up to 30 s), or the first
    # request would start a second, locked keyring through bus activation.
    i=0
    until bus org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets | grep -q "boolean true"; do
      i=$((i + 1))
      [ "$i" -ge 300 ] && break
      sleep 0.1
    done
    keyring_pid=$(bus org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets |
                  sed -n "s/.*uint32 //p")
  fi
  [ -n "$keyring_pid" ] || export NEMBRA_KEYRING_SKIP="gnome-keyring-daemon could not start on the session bus"
  "$@"
  rc=$?
  [ -n "$keyring_pid" ] && kill "$keyring_pid" 2>/dev/null
  rm -rf "$home"
  exit $rc' sh "$@"
