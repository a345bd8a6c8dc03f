#!/bin/sh
# Runs inside dbus-run-session: starts gnome-keyring's Secret Service on this
# private session bus, unlocked with the password read from the first line of
# standard input, prints the bus address, then keeps the session until
# standard input closes, and stops the keyring daemon it started.
set -eu
IFS= read -r password
printf '%s' "$password" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
gdbus wait --session --timeout 20 org.freedesktop.secrets
pid=$(dbus-send --session --print-reply=literal --dest=org.freedesktop.DBus /org/freedesktop/DBus \
  org.freedesktop.DBus.GetConnectionUnixProcessID string:org.freedesktop.secrets | awk '{print $2}')
echo "address=$DBUS_SESSION_BUS_ADDRESS"
# Further lines: "freeze" stops the daemon (it then answers nothing), "thaw"
# lets it go on; "lock" locks the login keyring for good (every write then
# fails: the unlock prompt cannot be shown, and the keyring stays locked for
# the rest of the session); each is acknowledged with "done <command>".
while IFS= read -r command; do
  case "$command" in
    freeze) kill -STOP "$pid" ;;
    thaw) kill -CONT "$pid" ;;
    lock) gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets \
            --method org.freedesktop.Secret.Service.Lock "['/org/freedesktop/secrets/collection/login']" >/dev/null ;;
  esac
  echo "done $command"
done
kill -CONT "$pid" 2>/dev/null || true
kill "$pid" 2>/dev/null || true
