#!/usr/bin/env bash
# Runs a command against a private Secret Service on its own session bus, so tests
# never touch the user's keyring and work headless.
#
# Usage: keyring.sh [--locked | --no-service] COMMAND [ARGS...]
#   (default)     gnome-keyring-daemon with an unlocked login keyring
#   --locked      the login keyring exists but is locked (nothing may prompt); the command
#                 in MW_KEYRING_BEFORE_LOCK, if any, runs while it is still unlocked
#   --no-service  a session bus on which no Secret Service runs or can be activated
# The command's exit status is the script's. With the unlocked keyring it runs with
# MW_TEST_KEYRING=1, the only sign by which tests may store secrets. Everything lives in a temporary folder
# that is removed afterwards.
set -euo pipefail

mode=unlocked
case "${1:-}" in
  --locked) mode=locked; shift ;;
  --no-service) mode=none; shift ;;
esac
[ $# -gt 0 ] || { echo "usage: keyring.sh [--locked|--no-service] COMMAND [ARGS...]" >&2; exit 2; }

tmp=$(mktemp -d "${TMPDIR:-/tmp}/mw-keyring.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
mkdir -p "$tmp/home/data" "$tmp/run"
chmod 700 "$tmp/run"
export HOME="$tmp/home" XDG_DATA_HOME="$tmp/home/data" XDG_RUNTIME_DIR="$tmp/run"
# With a display GLib could auto-launch a bus and the keyring could show a prompt.
unset DISPLAY WAYLAND_DISPLAY DBUS_SESSION_BUS_ADDRESS
# Tests write secrets only where this variable says they may: set below, inside the bus,
# and only for the unlocked throw-away keyring.
unset MW_TEST_KEYRING
export MW_KEYRING_MODE=$mode
# A random password; it only has to open this throw-away keyring.
export MW_KEYRING_PW="pw-$RANDOM-$RANDOM-$$"

config=()
if [ "$mode" = none ]; then
  # A bus without service folders: nothing can be activated on it.
  cat > "$tmp/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$tmp/run</listen>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
EOF
  config=(--config-file "$tmp/bus.conf")
fi

exec_in_bus='
  set -u
  # A background job reads /dev/null unless the redirection sits on the job itself,
  # and the password must come without a line feed.
  start_daemon() {
    if [ "$1" = unlock ]; then
      gnome-keyring-daemon --foreground --unlock --components=secrets \
        < <(printf %s "$MW_KEYRING_PW") >/dev/null 2>&1 &
    else
      gnome-keyring-daemon --foreground --components=secrets </dev/null >/dev/null 2>&1 &
    fi
    GKD=$!
    gdbus wait --session --timeout 5 org.freedesktop.secrets
  }
  GKD=
  case "$MW_KEYRING_MODE" in
    unlocked)
      start_daemon unlock ;;
    locked)
      # The first run creates the login keyring; the second starts with it locked.
      start_daemon unlock
      gdbus wait --session --timeout 5 org.freedesktop.secrets
      # Items stored now are in the keyring once it is locked.
      if [ -n "${MW_KEYRING_BEFORE_LOCK:-}" ]; then sh -c "$MW_KEYRING_BEFORE_LOCK"; fi
      for _ in $(seq 50); do [ -f "$XDG_DATA_HOME/keyrings/login.keyring" ] && break; sleep 0.1; done
      kill "$GKD"; wait "$GKD" 2>/dev/null || true
      start_daemon locked ;;
  esac
  unset MW_KEYRING_PW
  if [ "$MW_KEYRING_MODE" = unlocked ]; then export MW_TEST_KEYRING=1; fi
  export MW_KEYRING_DAEMON="$GKD"  # lets a test freeze the daemon
  "$@"; rc=$?
  [ -n "$GKD" ] && kill "$GKD" 2>/dev/null
  exit $rc'

set +e
dbus-run-session "${config[@]}" -- bash -c "$exec_in_bus" _ "$@"
rc=$?
exit $rc
