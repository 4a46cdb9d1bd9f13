# The sessions that a shell test starts its programs in, for the shell tests,
# which source this file: each is noted as it starts, and every process of
# every noted session is ended (SIGKILL, whatever signals it takes) when the
# test ends, whatever its outcome, so that nothing a test started outlives it.
# A session's number is its leader's, and stays with the processes it started
# after the leader is gone (Wine's, a program's children), unless they start
# one of their own (Wine's own servers, shared by every test of a prefix).
#
#   "${inSession[@]}" COMMAND...   runs COMMAND as the leader of a session of
#                                  its own (setsid), noted (an executable, so
#                                  that timeout can run it)
#   noteSession NUMBER             notes a session started otherwise (a tmux
#                                  pane's program leads one)
#   endSessions                    ends the noted sessions now; status 1, and
#                                  the processes named on standard error, when
#                                  some still run after ten seconds
#   forgetSessions                 at the end: ends them, and removes the list
sessionList=$(mktemp "${TMPDIR:-/tmp}/hoiku-sessions.XXXXXX")
inSession=(setsid -w bash -c 'echo $$ >>"$1"; shift; exec "$@"' bash "$sessionList")

noteSession() { echo "$1" >>"$sessionList"; }

# The processes of those sessions that still run (zombies left out).
runningInSessions() {
  ps -e -o pid=,sid=,stat= | awk -v list=" $* " 'index(list, " " $2 " ") && $3 !~ /^Z/ { print $1 }'
}

endSessions() {
  local sessions pids deadline=$((SECONDS + 10))
  sessions=$(sort -u "$sessionList" | tr '\n' ' ')
  : >"$sessionList"
  [ -n "${sessions// /}" ] || return 0
  while pids=$(runningInSessions $sessions) && [ -n "$pids" ]; do
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null
    if [ $SECONDS -ge $deadline ]; then
      echo "still running after the test:" $pids >&2
      return 1
    fi
    sleep 0.05
  done
}

forgetSessions() {
  local status=0
  endSessions || status=1
  rm -f "$sessionList"
  return $status
}
