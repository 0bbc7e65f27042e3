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
  # Ticks by the clock, not by counting naps: a loaded machine stretches the naps.
  local next=$((start + 10))
  while kill -0 "$_progress_pid" 2>/dev/null; do
    if ((SECONDS >= next)); then
      echo "$label: still running ($((SECONDS - start)) s)" >&2
      next=$((next + 10))
    fi
    sleep 0.2
  done
  wait "$_progress_pid" || status=$?
  trap - INT TERM
  return $status
}
