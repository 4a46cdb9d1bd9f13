#!/usr/bin/env bash
# The Windows program end to end under Wine: hoiku-claim.exe and the native
# hoiku-claim get the same input on a pipe, each as a fresh copy in a fresh
# directory (the settings file lives beside the executable), and must give
# the same standard output and the same 設定.txt, byte for byte.
#
# Usage: wine_e2e.sh WORK_DIR WINDOWS_EXE NATIVE_EXE WINE WINE_PREFIX
# Neither program gets a terminal (setsid), so the preset menu finds no
# keyboard and is left as with Esc on both sides. Run as root, it also saves
# into a directory that refuses new files, as the user nobody.
set -u
# shellcheck source=kept_copies.sh
. "$(dirname "$0")/kept_copies.sh"
# shellcheck source=sessions.sh
. "$(dirname "$0")/sessions.sh"
work=$1
exe=$2
native=$3
wine=$4
prefix=$5

passed=0
failed=0
rm -rf "$work"
mkdir -p "$work"

# Wine maps file names through the locale: without UTF-8 it cannot make
# 設定.txt.
export LANG=C.UTF-8 LC_ALL=C.UTF-8 WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='

# For the runs as nobody: a directory nobody can reach, with a Wine prefix of
# its own (Wine wants its prefix owned by the user who runs it).
asNobody=()
if [ "$(id -u)" = 0 ] && command -v setpriv >/dev/null; then
  nobodyWork=$(mktemp -d /tmp/hoiku-wine-e2e.XXXXXX)
  chmod 0755 "$nobodyWork"
  mkdir "$nobodyWork/home"
  chown nobody "$nobodyWork/home"
  asNobody=(setpriv --reuid=nobody --regid=nogroup --clear-groups env HOME="$nobodyWork/home")
  # Its prefix is made once, before the runs, as the tests' own is: a
  # program started while Wine makes a fresh prefix can find it half made
  # ("could not load kernel32.dll", seen once with other Wine tests running).
  # The prefix's server is waited for before the directory goes.
  nobodyWine=("${asNobody[@]}" WINEPREFIX="$nobodyWork/home/wine")
  wineserver=$(dirname "$wine")/wineserver
  "${nobodyWine[@]}" "$wine" wineboot --init >/dev/null 2>&1
  [ -x "$wineserver" ] && "${nobodyWine[@]}" "$wineserver" -w
fi
# What the runs started is ended first: the prefix's server waits for it.
trap 'forgetSessions || exit 1
  if [ -n "${nobodyWork:-}" ]; then
    [ -x "$wineserver" ] && "${nobodyWine[@]}" "$wineserver" -w
    rm -rf "$nobodyWork"
  fi' EXIT

# Runs one side in DIR with INPUT on a pipe: writes DIR/../SIDE.out and
# DIR/../SIDE.status.
runSide() {
  local dir=$1 side=$2 input=$3 user=$4
  local status=0 run=()
  if [ "$user" = nobody ]; then
    run=("${nobodyWine[@]}")
  else
    run=(env WINEPREFIX="$prefix")
  fi
  if [ "$side" = native ]; then
    run+=(./hoiku-claim)
  else
    run+=("$wine" ./hoiku-claim.exe)
  fi
  (cd "$dir" && printf '%s' "$input" | timeout -k 5 120 "${inSession[@]}" "${run[@]}" >"../$side.out" 2>"../$side.err") ||
    status=$?
  echo "$status" >"$dir/../$side.status"
}

# check NAME SETTINGS INPUT [MODE]: SETTINGS is the content of 設定.txt
# before the start, or "-" for none. MODE:
#   read-only        設定.txt read-only; the Windows program must keep it
#   refused-dir      run as nobody in a directory that takes no new file,
#                    設定.txt writable by nobody
#   refused-dir-read-only   the same with 設定.txt read-only
check() {
  local name=$1 settings=$2 input=$3 mode=${4:-}
  local base="$work/$name" problems=() user=root
  # As root the native program could write a read-only file (permission bits
  # do not bind root), so both sides run as nobody there too.
  if [ "${mode#refused-dir}" != "$mode" ] || [ "$mode" = read-only ]; then
    if [ ${#asNobody[@]} -eq 0 ]; then
      echo "skip $name: needs root and setpriv to run as nobody"
      return
    fi
    base="$nobodyWork/$name"
    user=nobody
  fi
  mkdir -p "$base/native" "$base/windows"
  cp "$native" "$base/native/hoiku-claim"
  cp "$exe" "$base/windows/hoiku-claim.exe"
  for side in native windows; do
    if [ "$settings" != - ]; then
      printf '%s' "$settings" >"$base/$side/設定.txt"
      [ "$user" = nobody ] && chown nobody "$base/$side/設定.txt"
      [ "${mode%read-only}" != "$mode" ] && chmod 0444 "$base/$side/設定.txt"
    fi
    [ "$user" = nobody ] && [ "$mode" != read-only ] && chmod 0555 "$base/$side"
    runSide "$base/$side" "$side" "$input" "$user"
    [ "$user" = nobody ] && chmod 0755 "$base/$side"
  done
  [ "$(cat "$base/native.status")" = 0 ] || problems+=("native exit status $(cat "$base/native.status")")
  [ "$(cat "$base/windows.status")" = 0 ] || problems+=("Windows exit status $(cat "$base/windows.status")")
  [ -s "$base/native.out" ] || problems+=("no output")
  # The names of kept copies hold the local time of their run.
  cmp -s <(stamped "$base/native.out") <(stamped "$base/windows.out") || problems+=("standard output differs")
  local nativeCopies windowsCopies
  nativeCopies=$(copiesIn "$base/native")
  windowsCopies=$(copiesIn "$base/windows")
  [ "$nativeCopies" = "$windowsCopies" ] || problems+=("kept copies differ: [$nativeCopies] [$windowsCopies]")
  if [ "${mode%read-only}" != "$mode" ]; then
    printf '%s' "$settings" >"$base/settings.before"
    for side in native windows; do
      cmp -s "$base/settings.before" "$base/$side/設定.txt" || problems+=("read-only 設定.txt was changed ($side)")
    done
  elif [ -e "$base/native/設定.txt" ] || [ -e "$base/windows/設定.txt" ]; then
    cmp -s "$base/native/設定.txt" "$base/windows/設定.txt" || problems+=("設定.txt differs")
  fi
  # A save that is refused keeps no copy.
  if [ "${mode%read-only}" != "$mode" ] && [ -n "$windowsCopies" ]; then
    problems+=("a copy kept for a save that did not happen: $windowsCopies")
  fi
  local others
  others=$(cd "$base/windows" && ls -A |
    grep -v -x -E -e 'hoiku-claim\.exe' -e '設定\.txt' -e "$KeptCopyPattern" -e '\.設定\.txt\.lock')
  [ -z "$others" ] || problems+=("files left beside the .exe: $others")
  if [ ${#problems[@]} -eq 0 ]; then
    passed=$((passed + 1))
    echo "ok   $name: $(wc -c <"$base/windows.out") bytes of output, 設定.txt $(wc -c <"$base/windows/設定.txt" 2>/dev/null || echo none)"
  else
    failed=$((failed + 1))
    if [ "$user" = nobody ]; then
      cp -r "$base" "$work/$name"  # kept after the temporary directory goes
      base="$work/$name"
    fi
    echo "FAIL $name: ${problems[*]} (see $base)"
    for side in native windows; do
      [ -s "$base/$side.err" ] && { echo "  $side stderr:"; head -5 "$base/$side.err"; }
    done
  fi
}

# The output with the time in the names of kept copies left out.
stamped() {
  sed -E "s/${KeptCopyPrefix}${KeptCopyTime}/${KeptCopyPrefix}(time)/g" "$1"
}

# The kept copies of 設定.txt in a directory: for each, its name without the
# time and the checksum of its bytes.
copiesIn() {
  local copy
  for copy in "$1"/$KeptCopyGlob; do
    [ -e "$copy" ] || continue
    printf '%s %s\n' "$(basename "$copy" | sed -E "s/${KeptCopyTime}/(time)/")" "$(cksum <"$copy")"
  done
}

# The preset of the sessions of rows: caps under which rows of a few days can
# each be decided by the fee, the daily cap or the monthly cap.
ownFile=$'# LAST_ACTIVE:試算\n試算,400,10000\n'

check first-start - $'q\n'
check first-start-end-of-input - ''
check rows-edit-delete-reset "$ownFile" \
  $'20\n9000\n3\r\n5000\r\n31\n20000\n０\n-3\nabc\n+7\n1000\nr\n2\n10\n3000\nr\n9\nd\n1\n5\n-1\np\n\n4\n100\n\u3000Q\u3000\n'
# A file edited by hand: a byte-order mark, CRLF line ends, white space,
# a comment, a line that is no preset and a name that is no UTF-8.
check hand-edited-crlf-bom $'\xef\xbb\xbf# LAST_ACTIVE:B\r\nA,100,2000\r\n \u3000B , 300 , +5000 \r\n\r\n# comment\r\nbad,line\r\n\xff\xfe名,1,2\r\n' \
  $'10\n4000\n2\n99999\np\nq\n'
# Only comments and the active name: the default preset replaces the file.
check hand-edited-no-preset $'\xef\xbb\xbf# LAST_ACTIVE:x\r\n# nothing here\r\n' $'5\n1000\nq\n'
# A line too long for the reader ends the run as after q.
check over-long-line "$ownFile" "$(printf '20\n9000\n%070000d\nq\n' 0)"
# Lines that cannot be read are named; a file without a usable preset is
# kept beside itself when the default preset is saved (amounts written with
# commas, CR-only line ends).
check unread-lines $'x\n# LAST_ACTIVE:A\nA,1,2\nB,450円,11300\nC,1\n,,\nD,1,2,3\n' $'q\n'
check kept-amounts-with-commas $'保育園,450,11,300\n' $'q\n'
check kept-cr-only $'# LAST_ACTIVE:標準\r標準,450,11300\r' $'5\n1000\nq\n'
# Names that a terminal would act on (a clipboard write, a carriage return,
# a cursor report request, a C1 control, and the lone byte 0x9B that an
# 8-bit terminal takes for CSI, and the bidirectional controls and the line
# separator, which reorder or break the row), each the active one in turn:
# both programs draw them harmless, in the banner and in the menu, and keep
# the file.
rtl=$'料金\xe2\x80\xae0003\xe2\x80\xac'
isolates=$'x\xe2\x81\xa6y\xe2\x81\xa9z\xe2\x80\xa8w\xe2\x80\x8f'
hostile=$'X\e]52;c;ZWNobyBwd25lZA==\a,1,2\nB\rFAKE,1,2\n\e[6n,3,4\n\xc2\x9b6n,5,6\n\x9b6n\xe3\x81,7,8\n'
hostile+="$rtl,9,10"$'\n'"$isolates,11,12"$'\n'
names=(osc52 $'X\e]52;c;ZWNobyBwd25lZA==\a' cr $'B\rFAKE' csi-6n $'\e[6n' c1-csi $'\xc2\x9b6n'
  c1-byte $'\x9b6n\xe3\x81' rtl-override "$rtl" isolates "$isolates")
for ((i = 0; i < ${#names[@]}; i += 2)); do
  check "hostile-name-${names[i]}" "# LAST_ACTIVE:${names[i + 1]}"$'\n'"$hostile" $'p\n5\n1000\nq\n'
done
check read-only-settings $'# only a comment\n' $'q\n' read-only
# A directory that takes no new file: the file is rewritten where it is.
check refused-dir '' $'q\n' refused-dir
# There, a file the program did not read whole cannot be kept first, so the
# save fails and the file stays.
check refused-dir-unknown $'# only a comment\n' $'q\n' refused-dir
check refused-dir-read-only $'# only a comment\n' $'q\n' refused-dir-read-only

# A reader of the output that goes away (| head -c 1) while the input never
# ends: both programs end, the native one by SIGPIPE and the Windows one on
# the failed write, instead of running on unseen.
base="$work/closed-output"
mkdir -p "$base/native" "$base/windows"
cp "$native" "$base/native/hoiku-claim"
cp "$exe" "$base/windows/hoiku-claim.exe"
(cd "$base/native" && yes 20 | timeout -k 5 120 "${inSession[@]}" ./hoiku-claim 2>/dev/null | head -c 1 >/dev/null
  echo "${PIPESTATUS[1]}" >../native.status)
(cd "$base/windows" && yes 20 | WINEPREFIX="$prefix" timeout -k 5 120 "${inSession[@]}" "$wine" ./hoiku-claim.exe 2>/dev/null |
  head -c 1 >/dev/null
  echo "${PIPESTATUS[1]}" >../windows.status)
if [ "$(cat "$base/native.status")" = 141 ] && [ "$(cat "$base/windows.status")" = 1 ]; then
  passed=$((passed + 1))
  echo "ok   closed-output"
else
  failed=$((failed + 1))
  echo "FAIL closed-output: exit status native $(cat "$base/native.status"), Windows $(cat "$base/windows.status")" \
    "(141 and 1 expected; 124 is a timeout)"
fi

echo "$passed passed, $failed failed"
[ "$failed" -eq 0 ]
