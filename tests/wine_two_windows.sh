#!/usr/bin/env bash
# Two windows of hoiku-claim.exe under Wine in one folder, each in a tmux
# pane of its own as its console: each opens the preset menu and is sent the
# key a at the same moment (one tmux command for both panes), and each then
# adds a preset of its own from its standard input. Again and again, with
# the lock file as the windows make it and with a directory in its place
# (which no window can lock, so the turns rest on the mutex alone): every
# preset of each must be in 設定.txt or in a copy kept before a save.
#
# Usage: wine_two_windows.sh WORK_DIR WINDOWS_EXE WINE WINE_PREFIX [TRIALS]
# (TRIALS for each kind of lock file)
# Exit status 77: tmux is missing.
set -u
# shellcheck source=kept_copies.sh
. "$(dirname "$0")/kept_copies.sh"
# shellcheck source=sessions.sh
. "$(dirname "$0")/sessions.sh"
work=$1
exe=$2
wine=$3
prefix=$4
trials=${5:-12}

if ! command -v tmux >/dev/null; then
  echo "skipped: tmux is needed (Debian package tmux)"
  exit 77
fi

export LANG=C.UTF-8 LC_ALL=C.UTF-8 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' WINEPREFIX=$prefix
unset TMUX
rm -rf "$work"
mkdir -p "$work"
socket=hoiku-two-windows-$$
printf '%s\n' 'set -g status off' 'set -g remain-on-exit on' 'set -g history-limit 0' >"$work/tmux.conf"
t() { tmux -L "$socket" -f "$work/tmux.conf" "$@"; }
# Each pane's program leads a session, noted as it starts (newSession) and
# ended with all it started at each test's end and at the exit.
newSession() {
  local pane
  pane=$(t new-session -P -F '#{pane_pid}' "$@") && noteSession "$pane"
}
trap 'forgetSessions || exit 1; t kill-server 2>/dev/null' EXIT

menuEnd=" [a] 新規追加   [e] 選択中を修正        [d] 選択中を削除    [Esc/q] 戻る"

# waitFor PANE TEXT: until the pane shows TEXT (a minute at most).
waitFor() {
  local deadline=$((SECONDS + 60))
  until t capture-pane -p -t "$1" | grep -qF -- "$2"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

# The names of the presets in 設定.txt and in every kept copy of DIR.
presetNames() {
  cat "$1"/設定.txt "$1"/$KeptCopyGlob 2>/dev/null | grep -v '^#' | cut -d, -f1 | sort -u
}

failed=0
copies=0
for ((run = 1; run <= 2 * trials; run++)); do
  # The first half with the lock file the windows make, the second with a
  # directory in its place.
  if [ "$run" -le "$trials" ]; then lock=file; else lock=directory; fi
  trial="$run ($lock)"
  dir="$work/trial-$run"
  mkdir -p "$dir"
  [ "$lock" = directory ] && mkdir "$dir/.設定.txt.lock"
  cp "$exe" "$dir/hoiku-claim.exe"
  printf '# LAST_ACTIVE:A\nA,1,2\nB,3,4\n' >"$dir/設定.txt"
  for side in first second; do
    printf 'p\n%s\n100\n1000\n' "$side" >"$dir/$side.in"
    newSession -d -s "$side" -x 100 -y 30 -c "$dir" \
      "$(printf '%q' "$wine") cmd /c 'hoiku-claim.exe <$side.in'; echo \$? >$side.status"
  done
  problem=""
  for side in first second; do
    waitFor "$side" "$menuEnd" || problem="the $side window never showed the menu"
  done
  if [ -z "$problem" ]; then
    t send-keys -t first a \; send-keys -t second a
    # Once added, the menu's cursor is on the new preset, the third.
    for side in first second; do
      waitFor "$side" "▶ [3]" || problem="the $side window never showed its preset added"
    done
    t send-keys -t first Escape \; send-keys -t second Escape
    for side in first second; do
      deadline=$((SECONDS + 60))
      until [ -s "$dir/$side.status" ] || [ $SECONDS -ge $deadline ]; do sleep 0.05; done
      [ "$(cat "$dir/$side.status" 2>/dev/null)" = 0 ] || problem="the $side window did not end with status 0"
    done
  fi
  # What each window last showed, for a trial that fails.
  for side in first second; do
    t capture-pane -p -t "$side" >"$dir/$side.screen" 2>/dev/null
  done
  endSessions || problem="${problem:+$problem; }something the trial started was still running at its end"
  t kill-session -t first 2>/dev/null
  t kill-session -t second 2>/dev/null
  names=$(presetNames "$dir" | tr '\n' ' ')
  for name in A B first second; do
    grep -qw -- "$name" <<<"$names" || problem="${problem:+$problem; }preset $name is in no file ($names)"
  done
  ls "$dir"/$KeptCopyGlob >/dev/null 2>&1 && copies=$((copies + 1))
  if [ -n "$problem" ]; then
    failed=$((failed + 1))
    echo "FAIL trial $trial: $problem (see $dir, the screens in first.screen and second.screen)"
  else
    echo "ok   trial $trial: $names"
  fi
done
echo "$((2 * trials)) trials ($trials with a directory as the lock file), $failed failed; in $copies the later save found the other's preset and kept the file first"
[ "$failed" -eq 0 ]
