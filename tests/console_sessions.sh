#!/usr/bin/env bash
# Typing into a console: hoiku-claim.exe under Wine with a pseudo-terminal
# as its console, and the native hoiku-claim in another, each in a tmux pane
# of its own. Both get the same keys and lines, typed once the screen before
# them is complete; tmux renders what each wrote (Wine's console redraws with
# escape sequences of its own, so the bytes differ where the screens agree),
# and after every step the Windows screen and cursor must become the native
# ones. At the end 設定.txt must be the same byte for byte, both must exit
# with status 0, and nothing else may be left beside either program.
#
# Usage: console_sessions.sh WORK_DIR WINDOWS_EXE NATIVE_EXE WINE WINE_PREFIX [CODE_PAGE...]
# The Windows program runs under `cmd /c "chcp CODE_PAGE && hoiku-claim.exe"`
# once for each code page (932 and 65001 when none is given). SESSIONS (names
# apart by spaces) runs only those sessions. CRASH_PROCESS, the path of
# crash_process.exe, adds the run that makes the .exe crash. Exit status 77:
# tmux is missing.
set -u
# shellcheck source=sessions.sh
. "$(dirname "$0")/sessions.sh"
work=$1
exe=$2
native=$3
wine=$4
prefix=$5
shift 5
codePages=("$@")
[ ${#codePages[@]} -gt 0 ] || codePages=(932 65001)

if ! command -v tmux >/dev/null; then
  echo "skipped: tmux is needed (Debian package tmux)"
  exit 77
fi

# Wine maps file names through the locale: without UTF-8 it cannot make
# 設定.txt. tmux needs it to take and show Japanese text.
export LANG=C.UTF-8 LC_ALL=C.UTF-8 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml=' WINEPREFIX=$prefix
unset TMUX

rm -rf "$work"
mkdir -p "$work"
socket=hoiku-console-$$
# No status line; a pane whose program ended keeps its last screen.
printf '%s\n' 'set -g status off' 'set -g remain-on-exit on' 'set -g remain-on-exit-format ""' \
  'set -g history-limit 0' >"$work/tmux.conf"
t() { tmux -L "$socket" -f "$work/tmux.conf" "$@"; }
# Each pane's program leads a session, noted as it starts (newSession) and
# ended with all it started at each test's end and at the exit.
newSession() {
  local pane
  pane=$(t new-session -P -F '#{pane_pid}' "$@") && noteSession "$pane"
}
trap 'forgetSessions || exit 1; t kill-server 2>/dev/null' EXIT

# Generous limits: a first start of Wine can take many seconds on a busy
# machine. Screens are polled, never waited for by the clock.
nativeTimeout=20
windowsTimeout=60
passed=0
failed=0

# ---- One session -----------------------------------------------------------------

failure=""  # the first thing that went wrong in the session
steps=0
compared=0  # steps whose screens were compared
nativeText=""
nativeCursor=""

screenText() { t capture-pane -p -t "$1"; }
cursorOf() { t display-message -p -t "$1" '#{cursor_x},#{cursor_y}'; }
lastLine() { grep -v '^$' <<<"$1" | tail -n 1; }

fail() {
  failure=$1
  printf '%s\n' "$nativeText" >"$base/native.screen"
  printf '%s\n' "$(screenText windows)" >"$base/windows.screen"
  {
    echo "    $failure"
    echo "    native cursor $nativeCursor, Windows cursor $(cursorOf windows)"
    diff -u --label native --label windows "$base/native.screen" "$base/windows.screen" | head -n 40 |
      sed 's/^/    /'
  } >>"$base/report"
}

# Sends keys (tmux key names) to both programs.
press() {
  [ -z "$failure" ] || return 0
  t send-keys -t native "$@"
  t send-keys -t windows "$@"
}

# Types text to both programs (Wine's console makes a key event of each
# character, as an IME does when it commits its text).
typeText() {
  [ -z "$failure" ] || return 0
  t send-keys -t native -l -- "$1"
  t send-keys -t windows -l -- "$1"
}

# Whether a screen's last line that is not empty holds $1 and the screen $2.
shows() {
  lastLine "$3" | grep -qF -- "$1" && { [ -z "$2" ] || grep -qF -- "$2" <<<"$3"; }
}

# Set to 1 where Wine cannot draw what the screen holds: each side then only
# waits for its own screen.
screensApart=0

# expect LAST [SHOWN]: the step is done when the native screen's last line
# that is not empty holds LAST (a prompt or the menu's last line, written
# last, so the screen is whole) and the screen holds SHOWN; the Windows
# screen and cursor must then become the same.
expect() {
  [ -z "$failure" ] || return 0
  local last=$1 shown=${2:-} deadline
  steps=$((steps + 1))
  deadline=$((SECONDS + nativeTimeout))
  for (( ; ; )); do
    nativeText=$(screenText native)
    shows "$last" "$shown" "$nativeText" && break
    if [ $SECONDS -ge $deadline ]; then
      nativeCursor=$(cursorOf native)
      fail "step $steps: the native screen never showed \"$last\" ${shown:+with \"$shown\"}"
      return 0
    fi
    sleep 0.05
  done
  nativeCursor=$(cursorOf native)
  deadline=$((SECONDS + windowsTimeout))
  for (( ; ; )); do
    if [ $screensApart = 1 ]; then
      shows "$last" "" "$(screenText windows)" && return 0
    elif [ "$(screenText windows)" = "$nativeText" ] && [ "$(cursorOf windows)" = "$nativeCursor" ]; then
      compared=$((compared + 1))
      return 0
    fi
    if [ $SECONDS -ge $deadline ]; then
      fail "step $steps (\"$last\" ${shown:+with \"$shown\"}): the Windows screen did not become the native one"
      return 0
    fi
    sleep 0.05
  done
}

# The screens the sessions wait for.
mainScreen() { expect "] 日数(r:修正, d:削除, p:設定, q:終了, Enter:リセット):" "${1:-}"; }
menuScreen() { expect " [a] 新規追加   [e] 選択中を修正        [d] 選択中を削除    [Esc/q] 戻る" "▶ [$1]${2:-}"; }
# Types a line and Enter.
answer() {
  typeText "$1"
  press Enter
}

sameSettings() {
  [ -z "$failure" ] || return 0
  cmp -s "$base/native/設定.txt" "$base/windows/設定.txt" || fail "after step $steps: 設定.txt differs"
}

# After q: both programs end with status 0 and the same last screen, the
# same 設定.txt, nothing else beside them, and the console at the code page.
finish() {
  press q Enter
  [ -z "$failure" ] || return 0
  local deadline=$((SECONDS + windowsTimeout)) side
  for side in native windows; do
    until [ -s "$base/$side.status" ]; do
      if [ $SECONDS -ge $deadline ]; then
        fail "the $side program did not end after q"
        return 0
      fi
      sleep 0.05
    done
  done
  # The last output may reach tmux just after the program has ended.
  deadline=$((SECONDS + 10))
  for (( ; ; )); do
    nativeText=$(screenText native)
    nativeCursor=$(cursorOf native)
    [ "$(screenText windows)" = "$nativeText" ] && break
    if [ $SECONDS -ge $deadline ]; then
      fail "the last screens differ"
      break
    fi
    sleep 0.05
  done
  for side in native windows; do
    [ "$(cat "$base/$side.status")" = 0 ] || fail "$side exit status $(cat "$base/$side.status")"
  done
  sameSettings
  local others
  # Beside the settings file, the lock file that the saves take turns on.
  others=$(cd "$base/windows" && ls -A | grep -v -x -e hoiku-claim.exe -e 設定.txt -e '\.設定\.txt\.lock')
  [ -z "$others" ] || fail "files left beside the .exe: $others"
  others=$(cd "$base/native" && ls -A | grep -v -x -e hoiku-claim -e 設定.txt -e '\.設定\.txt\.lock')
  [ -z "$others" ] || fail "files left beside the native program: $others"
  grep -q ": $codePage\b" "$base/codepage" || fail "the console's code page was $(cat "$base/codepage")"
}

# run NAME SETTINGS FUNCTION: SETTINGS is the content of 設定.txt before the
# start, or "-" for none.
# prepareRun NAME: a fresh directory for each side of the run NAME, with a
# copy of its program, and the run's state reset.
prepareRun() {
  base="$work/$codePage-$1"
  mkdir -p "$base/native" "$base/windows"
  cp "$native" "$base/native/hoiku-claim"
  cp "$exe" "$base/windows/hoiku-claim.exe"
  : >"$base/report"
  failure=""
  steps=0
  compared=0
  screensApart=0
}

# awaitEnds WHAT: both programs end (each shell notes its status) after WHAT.
awaitEnds() {
  local side deadline=$((SECONDS + windowsTimeout))
  for side in native windows; do
    until [ -n "$failure" ] || [ -s "$base/$side.status" ]; do
      [ $SECONDS -lt $deadline ] || fail "the $side program did not end after $1"
      sleep 0.05
    done
  done
}

# tellRun NAME STARTED TEXT: ends the run's panes, counts it and tells how
# it went (TEXT when it passed).
tellRun() {
  if ! endSessions 2>>"$base/report"; then
    [ -n "$failure" ] || echo "    something the run started was still running at its end" >>"$base/report"
    failure=${failure:-left running}
  fi
  t kill-session -t native 2>/dev/null
  t kill-session -t windows 2>/dev/null
  if [ -z "$failure" ]; then
    passed=$((passed + 1))
    echo "ok   $codePage $1: $3 ($((SECONDS - $2)) s)"
  else
    failed=$((failed + 1))
    echo "FAIL $codePage $1 ($((SECONDS - $2)) s; see $base)"
    cat "$base/report"
  fi
}

# codePageTook: the console had the run's code page when cmd started the
# program (or cmd wrote nothing in time, which finish then tells).
codePageTook() {
  local deadline=$((SECONDS + windowsTimeout))
  until [ -s "$base/codepage" ]; do
    [ $SECONDS -lt $deadline ] || return 0
    sleep 0.05
  done
  grep -q ": $codePage\b" "$base/codepage"
}

run() {
  local name=$1 settings=$2 session=$3 started=$SECONDS try
  # Under load, Wine's console now and then keeps code page 437 although chcp
  # said it took the other: a start that cannot show the program at that code
  # page is ended and made again from nothing, at most three times; finish
  # still fails a run whose code page never took.
  for try in 1 2 3; do
    prepareRun "$name"
    if [ "$settings" != - ]; then
      printf '%s' "$settings" >"$base/native/設定.txt"
      printf '%s' "$settings" >"$base/windows/設定.txt"
    fi
    # Each side writes its exit status beside its directory when it ends.
    newSession -d -s native -x 100 -y 40 -c "$base/native" './hoiku-claim; echo $? >../native.status'
    newSession -d -s windows -x 100 -y 40 -c "$base/windows" \
      "$(printf '%q' "$wine") cmd /c 'chcp $codePage >nul && chcp >..\\codepage && hoiku-claim.exe'; echo \$? >../windows.status"
    { [ $try -lt 3 ] && ! codePageTook; } || break
    echo "     $codePage $name: the console kept $(cat "$base/codepage"); started again"
    if ! endSessions 2>>"$base/report"; then
      fail "something the start left was still running"
      break
    fi
    t kill-session -t native 2>/dev/null
    t kill-session -t windows 2>/dev/null
    rm -rf "$base"
  done
  "$session"
  finish
  tellRun "$name" "$started" \
    "$compared of $steps screens alike, the last one and 設定.txt ($(wc -c <"$base/windows/設定.txt" 2>/dev/null) bytes) too"
}

# ---- The sessions ------------------------------------------------------------------

threePresets=$'# LAST_ACTIVE:標準\n預かり保育（新2号）,450,11300\n標準,500,12000\n短時間,300,8000\n'

# The preset that the sessions of rows start with: caps under which rows of a
# few days can each be decided by the fee, the daily cap or the monthly cap.
ownDaily=400
ownMonthly=10000
ownPreset="# LAST_ACTIVE:試算"$'\n'"試算,$ownDaily,$ownMonthly"$'\n'
# An amount as the screens draw it, with "," between groups of three digits.
yen() { sed -E ':a; s/^(-?[0-9]+)([0-9]{3})/\1,\2/; ta' <<<"$1"; }

# Rows entered, changed with r, deleted with d and reset with an empty line.
rows() {
  mainScreen
  answer 20 && expect "利用料:"
  answer 9000 && mainScreen "9,000"
  answer 3 && expect "利用料:"
  answer 5000 && mainScreen "$(yen $((3 * ownDaily))) | 日額上限"
  answer 31 && expect "利用料:"
  answer 20000 && mainScreen "$(yen $ownMonthly) | 月額上限"
  answer r && expect "修正する番号を入力 (Enterで戻る):"
  answer 2 && expect "[2] 新しい日数:"
  answer 10 && expect "[2] 新しい利用料:"
  answer 3000 && mainScreen "3,000"
  answer d && expect "削除する番号を入力 (Enterで戻る):"
  answer 1 && mainScreen "[3] 日数("
  answer r && expect "修正する番号を入力 (Enterで戻る):"
  answer 9 && mainScreen "[3] 日数("
  answer "" && mainScreen "[データなし]"
  sameSettings
}

# A preset added with a Japanese name (read as a line of the console, with
# its echo), applied, and rows under its caps. Then one whose name has a
# character beyond U+FFFF, which Wine's console draws as two U+FFFD: only
# 設定.txt tells that it arrived whole.
addJapanese() {
  mainScreen
  answer p && menuScreen 1
  press a && expect "プリセット名称 (Enterのみで中止):"
  typeText "テスト保育　二号" && expect "プリセット名称 (Enterのみで中止): テスト保育　二号"
  press Enter && expect "日額上限(円):"
  answer 500 && expect "月額上限(円):"
  answer 12000 && menuScreen 2 "  テスト保育　二号"
  sameSettings
  press Enter && mainScreen "設定: テスト保育　二号"
  answer 30 && expect "利用料:"
  answer 20000 && mainScreen "12,000"
  sameSettings
  answer p && menuScreen 2
  screensApart=1
  press a && expect "プリセット名称 (Enterのみで中止):"
  answer "𠮷野家" && expect "日額上限(円):"
  answer 1 && expect "月額上限(円):"
  answer 2 && menuScreen 3 "  𠮷野家"
  press Escape
  screensApart=0
  mainScreen "設定: テスト保育　二号"
  sameSettings
}

# Every key of the menu: Up and Down to their limits, digits, Enter, a, e,
# d with n and y, Esc, q and Q.
menuKeys() {
  mainScreen
  answer p && menuScreen 2
  press Up && menuScreen 1
  press Up Down && menuScreen 2
  press Down Down && menuScreen 3
  press Down Up && menuScreen 2
  press 3 && mainScreen "設定: 短時間"
  sameSettings
  answer p && menuScreen 3 "* 短時間"
  press 9 0 Up && menuScreen 2
  press e && expect "新しい名称 [標準]:"
  answer "標準２" && expect "新しい日額上限 [500]:"
  answer 550 && expect "新しい月額上限 [12000]:"
  answer "" && menuScreen 2 "  標準２"
  sameSettings
  press d && expect "「標準２」を削除しますか？ (y/n):"
  answer n && menuScreen 2 "  標準２"
  press D && expect "「標準２」を削除しますか？ (y/n):"
  answer Y && menuScreen 2 "* 短時間"
  sameSettings
  press Up a && expect "プリセット名称 (Enterのみで中止):"
  answer "" && menuScreen 2
  press E && expect "新しい名称 [短時間]:"
  answer "" && expect "新しい日額上限 [300]:"
  answer "" && expect "新しい月額上限 [8000]:"
  answer "" && menuScreen 2
  press Escape && mainScreen "設定: 短時間"
  answer p && menuScreen 2
  press Up Enter && mainScreen "設定: 預かり保育（新2号）"
  sameSettings
  answer p && menuScreen 1 "* 預かり保育"
  press q && mainScreen
  answer P && menuScreen 1
  press Q && mainScreen
  sameSettings
}

# Keys that only redraw the menu, each followed by one that moves, so that a
# key taken wrongly shows: modified arrows, other keys without a character,
# control characters. Shift-Up and Shift-Down move. Then a lone Esc leaves,
# also as the first key of a visit.
redrawKeys() {
  mainScreen
  answer p && menuScreen 2
  press C-Up Down && menuScreen 3
  press Left Up && menuScreen 2
  press C-Down Up && menuScreen 1
  press M-Down Down && menuScreen 2
  press M-Up Up && menuScreen 1
  press S-Down && menuScreen 2
  press S-Up && menuScreen 1
  press Right Home End PageUp PageDown F1 F5 Down && menuScreen 2
  press C-a C-e Tab BSpace Space Down && menuScreen 3
  press Escape && mainScreen
  answer p && menuScreen 2
  press Escape && mainScreen
}

# Japanese characters typed in the menu only redraw it, whatever bytes they
# have in Shift-JIS: ア is 0x83 0x41 ("A"), あ 0x82 0xA0, 潯 0xE0 0x48 (the
# extended-key prefix and Up), à is U+00E0 (224 as one byte), ｱ is one byte,
# 𠮷 a surrogate pair.
japaneseKeys() {
  mainScreen
  answer p && menuScreen 2
  typeText ア && press Down && menuScreen 3
  typeText あ && press Up && menuScreen 2
  typeText 潯 && press Down && menuScreen 3
  typeText 潯 && press Up && menuScreen 2
  typeText à && press Down && menuScreen 3
  typeText "ｱ保育𠮷" && press Up && menuScreen 2
  typeText "アイウエオ" && press Up && menuScreen 1
  press Escape && mainScreen
  sameSettings
}

# The editing keys of a typed line, which the Windows console has and the
# native program gives a terminal: Left, Right, Home and End (as xterm sends
# them, ESC [ H and ESC [ F, which Wine's console reads too), Backspace and
# Delete, and Up and Down through the lines of this run, which every prompt
# shares. Only ASCII is typed: Wine's console leaves the right half of a
# wide character behind when it removes one (Windows does not), and it takes
# Esc for no key where Windows clears the line.
lineKeys() {
  local home=(-H 1b 5b 48) end=(-H 1b 5b 46)
  mainScreen
  answer 20 && expect "利用料:"
  typeText 2000 && press Left Left && typeText 5 && expect "利用料: 20500"
  press "${home[@]}" && typeText 1 && expect "利用料: 120500"
  press "${end[@]}" && press BSpace && expect "利用料: 12050"
  press "${home[@]}" && press Delete Right Right Delete && expect "利用料: 200"
  press Left Left Left Left BSpace Right Right Right Right && typeText 0 && expect "利用料: 2000"
  press Enter && mainScreen "2,000"
  answer 5 && expect "利用料:"
  press Up && expect "利用料: 5"
  press Up && expect "利用料: 2000"
  press Up && expect "利用料: 20"
  press Up Down && expect "利用料: 2000"
  press Enter && mainScreen "2,000   | $(printf '%12s' "$(yen $((5 * ownDaily)))")"
  answer 3 && expect "利用料:"
  press Up Up Down Down && expect "利用料:"
  answer 1500 && mainScreen "$(yen $((3 * ownDaily))) | 日額上限"
}

# ---- The console's title -------------------------------------------------------------
#
# Wine's console hands its title to the terminal as an OSC sequence, which
# tmux keeps as the pane's title. Each program starts under a title its shell
# set (cmd's title; OSC 2 before the native program). While the .exe waits at
# its first prompt the title must be the program's; once it has ended (by q,
# or by Ctrl-C, which only its console control handler sees) the shell's
# again. The native program must leave its terminal's title alone.

shellTitle="前の題"
programTitle="預かり保育料 申請額計算"
titleOf() { t display-message -p -t "$1" '#{pane_title}'; }

# expectTitles WINDOWS NATIVE [WAIT]: the panes' titles are these, at once or
# within the wait (for a title written as the program ends).
expectTitles() {
  [ -z "$failure" ] || return 0
  local deadline=$((SECONDS + ${3:-0}))
  until [ "$(titleOf windows)" = "$1" ] && [ "$(titleOf native)" = "$2" ]; do
    if [ $SECONDS -ge $deadline ]; then
      fail "the titles were \"$(titleOf windows)\" (Windows) and \"$(titleOf native)\" (native), expected \"$1\" and \"$2\""
      return 0
    fi
    sleep 0.05
  done
}

# titles NAME KEY...: the titles at the first prompt and after KEY... ended
# both programs. The .exe runs under cmd, which names the console first;
# for Ctrl-C it runs by itself, whose console Wine starts without a title:
# Wine's cmd, which gets the Ctrl-C too, sometimes ends (or is killed) and
# takes the console with it before the program's handler has run, which a
# Windows cmd waiting for its program does not do.
titles() {
  local name=$1 started=$SECONDS windowsTitle=$shellTitle
  shift
  prepareRun "$name"
  # Each shell outlives a Ctrl-C that ends its program, to note the status.
  newSession -d -s native -x 100 -y 40 -c "$base/native" \
    "trap : INT; printf '\\033]2;%s\\033\\\\' '$shellTitle'; ./hoiku-claim; echo \$? >../native.status"
  if [ "$*" = C-c ]; then
    windowsTitle=""
    newSession -d -s windows -x 100 -y 40 -c "$base/windows" \
      "trap : INT; $(printf '%q' "$wine") hoiku-claim.exe; echo \$? >../windows.status"
  else
    newSession -d -s windows -x 100 -y 40 -c "$base/windows" \
      "trap : INT; $(printf '%q' "$wine") cmd /c 'chcp $codePage >nul && title $shellTitle&& hoiku-claim.exe'; echo \$? >../windows.status"
  fi
  mainScreen
  expectTitles "$programTitle" "$shellTitle" 10
  press "$@"
  awaitEnds "$*"
  expectTitles "$windowsTitle" "$shellTitle" 10
  [ "$*" != C-c ] || expectControlCEnding
  tellRun "$name" "$started" "\"$programTitle\" at the first prompt, \"$windowsTitle\" and \"$shellTitle\" again after $*"
}

# After Ctrl-C: the .exe ended the prompt's line, so that the shell's prompt
# starts on a line of its own (on Linux the shell does it).
expectLineEnded() {
  [ -z "$failure" ] || return 0
  local promptRow
  promptRow=$(screenText windows | grep -n -F "Enter:リセット):" | tail -n 1 | cut -d: -f1)
  [ "$(cursorOf windows)" = "0,$promptRow" ] ||
    fail "after Ctrl-C the Windows cursor is at $(cursorOf windows), not at the start of the row below the prompt (row $((promptRow - 1)))"
}

# After Ctrl-C at the first prompt of the .exe started by itself: it ended
# the prompt's line and exited with STATUS_CONTROL_C_EXIT (0xC000013A), whose
# low byte the shell sees; the native program was ended by SIGINT.
expectControlCEnding() {
  expectLineEnded
  [ -n "$failure" ] || [ "$(cat "$base/windows.status")" = $((0xC000013A & 0xFF)) ] ||
    fail "the .exe's exit status was $(cat "$base/windows.status"), not STATUS_CONTROL_C_EXIT's $((0xC000013A & 0xFF))"
  [ -n "$failure" ] || [ "$(cat "$base/native.status")" = 130 ] ||
    fail "the native exit status was $(cat "$base/native.status"), not 130"
}

# After a crash at the first prompt (a thread of the .exe started where no
# code is, by crash_process.exe), the program's filter of unhandled
# exceptions gives the console its title back before the crash goes on.
# Wine's debugger then reports the crash and names the console after itself,
# so the title is looked for in what the console wrote to the pane after the
# program's title: the shell's set again. The native program, ended by
# SIGSEGV meanwhile, leaves its terminal's title alone.
crashTitles() {
  local name=title-crash started=$SECONDS program
  # crash_process.exe crashes a process by its name, in every Wine session
  # of the prefix: a name of this run's own keeps it from crashing the .exe
  # of another test that runs at the same time.
  local crashing="hoiku-claim-$$-$codePage.exe"
  prepareRun "$name"
  mv "$base/windows/hoiku-claim.exe" "$base/windows/$crashing"
  newSession -d -s native -x 100 -y 40 -c "$base/native" \
    "printf '\\033]2;%s\\033\\\\' '$shellTitle'; ./hoiku-claim; echo \$? >../native.status"
  newSession -d -s windows -x 100 -y 40 -c "$base/windows" \
    "$(printf '%q' "$wine") cmd /c 'chcp $codePage >nul && title $shellTitle&& $crashing'; echo \$? >../windows.status"
  mainScreen
  expectTitles "$programTitle" "$shellTitle" 10
  : >"$base/windows.bytes"
  t pipe-pane -t windows -o "cat >>$(printf '%q' "$base/windows.bytes")"
  if [ -z "$failure" ]; then
    program=$(ps -o pid= --ppid "$(t display-message -p -t native '#{pane_pid}')")
    kill -SEGV $program
    "$wine" "$CRASH_PROCESS" "$crashing" || fail "crash_process.exe could not make $crashing crash"
  fi
  awaitEnds "the crash"
  local deadline=$((SECONDS + 10))
  until [ -n "$failure" ] || grep -qaE $'\e\\][02];'"$shellTitle" "$base/windows.bytes"; do
    [ $SECONDS -lt $deadline ] || fail "the .exe did not give the console its title back before the crash went on"
    sleep 0.05
  done
  [ -n "$failure" ] || [ "$(titleOf native)" = "$shellTitle" ] || fail "the native program changed the title"
  [ -n "$failure" ] || [ "$(cat "$base/native.status")" = $((128 + 11)) ] ||
    fail "the native exit status was $(cat "$base/native.status"), not SIGSEGV's $((128 + 11))"
  tellRun "$name" "$started" "\"$shellTitle\" given back by the crashing .exe, left alone by the native program"
}

selected() { [ -z "${SESSIONS:-}" ] || [[ " $SESSIONS " == *" $1 "* ]]; }

for codePage in "${codePages[@]}"; do
  for session in "rows ownPreset rows" "add-japanese - addJapanese" "menu-keys threePresets menuKeys" \
    "redraw-keys threePresets redrawKeys" "japanese-keys threePresets japaneseKeys" "line-keys ownPreset lineKeys"; do
    read -r name settings function <<<"$session"
    [ "$settings" = - ] || settings=${!settings}
    if selected "$name"; then
      run "$name" "$settings" "$function"
    fi
  done
  # The title is wide text whatever the code page: one code page is enough.
  if [ "$codePage" = "${codePages[0]}" ]; then
    selected title-q && titles title-q q Enter
    selected title-ctrl-c && titles title-ctrl-c C-c
    [ -z "${CRASH_PROCESS:-}" ] || ! selected title-crash || crashTitles
  fi
done

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
