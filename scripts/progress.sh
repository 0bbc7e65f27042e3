# Sourced by the scripts: `progress LABEL COMMAND...` runs COMMAND and, until it ends, says on
# stderr every 10 s that LABEL is still running, so that a long first build or install is never
# silent. Returns COMMAND's status; Ctrl+C stops COMMAND too.
progress() {
  local label=$1 start=$SECONDS status=0
  shift
  "$@" &
  _progress_pid=$!
  # A job started with & ignores SIGINT in a script: pass the interrupt on as SIGTERM.
  trap 'kill -TERM "$_progress_pid" 2>/dev/null; wait "$_progress_pid" 2>/dev/null; exit 130' INT TERM
  while ! _progress_ended "$_progress_pid" 10; do
    echo "$label: still running ($((SECONDS - start)) s)" >&2
  done
  wait "$_progress_pid" || status=$?
  trap - INT TERM
  return $status
}

# True once process $1 has ended, false after $2 seconds while it runs.
_progress_ended() {
  local pid=$1 i
  for ((i = 0; i < $2 * 5; i++)); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.2
  done
  ! kill -0 "$pid" 2>/dev/null
}
