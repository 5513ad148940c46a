#!/usr/bin/env bash
# Stops of a training end to end, as a shell and its users send them:
#   stops.sh ZOLVANE ZOLVISH
# Each case trains a 200-5000-10 network on 20000 patterns on one thread
# (OMP_NUM_THREADS=1: an epoch takes about 3.5 s on a 2024 server core,
# longer elsewhere), stops it as a user would, and checks the status a shell
# sees, standard output and error, and the files left: a stop saves the
# weights after the epoch under way and the trainer dies by the signal; a
# second stop within 1 s of the first is the same stop (timeout and a
# process-group kill send two); one 1.5 s later ends the training unsaved.
# The cases run in two lanes side by side; each case has its own directory.
set -u
Z=$1
R=$2
export OMP_NUM_THREADS=1
export LC_ALL=C
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zolv-stops-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

SHAPE=(-i=200 -o=10 -hh=1 -h=5000)
awk 'BEGIN { for (p = 0; p < 20000; p++) { s = "";
  for (j = 0; j < 200; j++) s = s ((p * 7 + j * 13) % 5 < 2 ? "1 " : "0 ");
  for (j = 0; j < 10; j++) s = s (j == p % 10 ? "1" : "0") (j < 9 ? " " : "");
  print s } }' > "$WORK/stop.trn"
TRAIN=("${SHAPE[@]}" -samp=20000 -ftrain="$WORK/stop.trn" -err=-1 -fdump=w.dmp)
DUMPLINE="zolvane: dump neural net to [w.dmp]"

# ---- helpers; each case runs in its own directory and writes its verdict ----

fail() { echo "FAIL $CASE: $*" >> "$WORK/verdicts"; FAILED=1; }

# Waits (up to 300 s) until file holds the line; false if it never does.
waitline() {
  local i
  for ((i = 0; i < 6000; i++)); do
    grep -qxF -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.05
  done
  return 1
}

# Waits (up to 300 s) for a job and leaves its status in ST; kills its
# process group (every job here has its own) when it does not end.
waitjob() {
  local i
  for ((i = 0; i < 6000; i++)); do
    kill -0 "$1" 2>/dev/null || break
    sleep 0.05
  done
  kill -0 "$1" 2>/dev/null && { kill -KILL -- "-$1"; fail "did not end"; }
  wait "$1"
  ST=$?
}

expect() { [ "$2" = "$3" ] || fail "$1: expected [$3], got [$2]"; }

# The weights file is complete: the recognizer loads it (strictly: exactly
# the numbers of this shape).
saved() {
  "$R" "${SHAPE[@]}" -samp=0 -frecog=/dev/null -fdump=w.dmp -fout=/dev/null > /dev/null 2>&1 ||
    fail "the weights file does not load"
}

# Only these names are left in the directory (no temporary file).
left() {
  local have
  have=$(ls -A | sort | tr '\n' ' ')
  expect "files" "$have" "$*"
}

begin() {
  CASE=$1
  FAILED=0
  mkdir "$WORK/$CASE" && cd "$WORK/$CASE" || exit 1
}

end() {
  [ "$FAILED" = 0 ] && echo "ok   $CASE" >> "$WORK/verdicts"
  cd "$WORK" || exit 1
}

# ---- the cases ----

# timeout sends its signal to the trainer and then to its own process group.
# It sends it after 6 s: well after the start line (a quarter of a second
# here, longer on a loaded or sanitized build), so the stop falls in
# training, where it saves.
case_timeout() {  # $1: name, then timeout's options; $2...: expected status
  local name=$1 want=$2
  shift 2
  begin "$name"
  timeout "$@" 6 "$Z" "${TRAIN[@]}" > out 2> err
  expect "status" "$?" "$want"
  expect "last line" "$(tail -n 1 out)" "$DUMPLINE"
  expect "stderr" "$(cat err)" ""
  saved
  left "err out w.dmp "
  end
}

# A stop sent to the trainer's process group, and to the trainer itself
# just before (as a wrapper that forwards it would): one request.
case_group() {
  begin group
  set -m
  "$Z" "${TRAIN[@]}" > out 2> err &
  local pid=$!
  set +m
  waitline out "zolvane: start" || fail "no start line"
  kill -INT "$pid"
  kill -INT -- "-$pid"
  waitjob "$pid"
  expect "status" "$ST" 130
  expect "last line" "$(tail -n 1 out)" "$DUMPLINE"
  expect "stderr" "$(cat err)" ""
  saved
  left "err out w.dmp "
  end
}

# Closing the terminal: SIGHUP saves too.
case_hup() {
  begin hup
  set -m
  "$Z" "${TRAIN[@]}" > out 2> err &
  local pid=$!
  set +m
  waitline out "zolvane: start" || fail "no start line"
  kill -HUP "$pid"
  waitjob "$pid"
  expect "status" "$ST" 129
  expect "last line" "$(tail -n 1 out)" "$DUMPLINE"
  expect "stderr" "$(cat err)" ""
  saved
  left "err out w.dmp "
  end
}

# Two stops 1.5 s apart, both within the first epoch: the second ends the
# training at once, and the earlier weights file is kept.
case_twice() {
  begin twice
  echo earlier > w.dmp
  set -m
  "$Z" "${TRAIN[@]}" > out 2> err &
  local pid=$!
  set +m
  waitline out "zolvane: start" || fail "no start line"
  kill -INT "$pid"
  sleep 1.5
  kill -INT "$pid"
  waitjob "$pid"
  expect "status" "$ST" 130
  expect "stdout" "$(cat out)" "zolvane: start"
  expect "stderr" "$(cat err)" "zolvane: stopped before the weights were written"
  expect "weights file" "$(cat w.dmp)" "earlier"
  left "err out w.dmp "
  end
}

# Under nohup SIGHUP stays ignored: the training goes on until SIGTERM.
case_nohup() {
  begin nohup
  set -m
  nohup "$Z" "${TRAIN[@]}" > out 2> err &
  local pid=$!
  set +m
  waitline out "zolvane: start" || fail "no start line"
  kill -HUP "$pid"
  sleep 1
  kill -0 "$pid" 2>/dev/null || fail "SIGHUP ended it under nohup"
  kill -TERM "$pid"
  waitjob "$pid"
  expect "status" "$ST" 143
  expect "last line" "$(tail -n 1 out)" "$DUMPLINE"
  saved
  left "err out w.dmp "
  end
}

# Ctrl-C in a script's loop: SIGINT goes to the whole process group, the
# shell and the trainer. The trainer saves and dies by SIGINT, so the shell
# stops too, and the loop's next iteration never starts.
case_loop() {
  begin loop
  set -m
  Z="$Z" bash -c 'for i in 1 2; do
      echo "begin $i" >> loop.log
      "$Z" "$@" > "out$i" 2> "err$i"
      echo "after $i" >> loop.log
    done
    echo end >> loop.log' loop "${TRAIN[@]}" &
  local pid=$!
  set +m
  waitline out1 "zolvane: start" || fail "no start line"
  kill -INT -- "-$pid"
  waitjob "$pid"
  expect "shell status" "$ST" 130
  expect "loop log" "$(cat loop.log)" "begin 1"
  expect "last line" "$(tail -n 1 out1)" "$DUMPLINE"
  saved
  left "err1 loop.log out1 w.dmp "
  end
}

lane1() {
  case_timeout timeout-int 124 -s INT
  case_timeout timeout-preserve 130 --preserve-status -s INT
  case_hup
  case_nohup
}

lane2() {
  case_timeout timeout-term 124
  case_group
  case_twice
  case_loop
}

: > "$WORK/verdicts"
lane1 & l1=$!
lane2 & l2=$!
wait "$l1" "$l2"
sort "$WORK/verdicts"
[ "$(grep -c '^ok' "$WORK/verdicts")" = 8 ] && ! grep -q '^FAIL' "$WORK/verdicts"
