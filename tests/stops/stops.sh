#!/usr/bin/env bash
# Stops of a training end to end, as a shell and its users send them:
#   stops.sh ZOLVANE ZOLVISH
# Each case trains a network of one input, one output and hidden layers of
# 512 units on one thread (OMP_NUM_THREADS=1), stops it as a user would, and
# checks the status a shell sees, standard output and error, and the files
# left: a stop saves the weights after the epoch under way and the trainer
# dies by the signal; a second stop within 1 s of the first is the same stop
# (timeout and a process-group kill send two); one 1.5 s later ends the
# training unsaved.
#
# How long an epoch lasts depends on the machine and on its load, so no time
# is assumed: an epoch is measured first and the networks are sized from it,
# for epochs of about half a second, and of 4 s where the second stop comes
# 1.5 s into the epoch of the first. Each case then checks that what it
# needs did hold (the trainer still in the epoch of the first stop when the
# second is sent; training begun when timeout sends its signal). Where it did
# not (the load fell, the trainer was slow to start), the case is measured
# again and run again asking for twice as long (timeout's wait four times as
# long), at most three times; it fails if the condition never held, and never
# passes without its checks.
# The cases run in two lanes side by side; each attempt has its own directory.
set -u
Z=$1
R=$2
export OMP_NUM_THREADS=1
export LC_ALL=C
WORK=$(mktemp -d "${TMPDIR:-/tmp}/zolv-stops-XXXXXX")
trap 'rm -rf "$WORK"' EXIT

# One input and one target per pattern: the trainer reads the first -samp=.
awk 'BEGIN { for (p = 0; p < 32767; p++) print (p % 3 ? "1 " : "0 ") (p % 2) }' > "$WORK/stop.trn"
DUMPLINE="zolvane: dump neural net to [w.dmp]"

# ---- sizing ----
# NET(P, L): L hidden layers of 512 units, P patterns. The first hidden layer
# reads one input, so an epoch costs about P x (L - 1) products of 512 x 512:
# P x Q x (L - 1) / 2, with Q the seconds per pattern of NET(P, 3).

# Sets SHAPE (the shape options, which the recognizer needs too) and TRAIN
# (the trainer's options) for NET($1, $2).
netargs() {
  local k
  SHAPE=(-i=1 -o=1 -hh="$2")
  for ((k = 0; k < $2; k++)); do SHAPE+=(-h=512); done
  TRAIN=("${SHAPE[@]}" -samp="$1" -ftrain="$WORK/stop.trn" -err=-1 -fdump=w.dmp)
}

# Measures an epoch of NET(P, 3) on its own, from the times its first three
# lines show up (the start line and two progress lines), and sets Q and
# STARTUP (the seconds from the launch to the start line). P grows eightfold
# until the two epochs take half a second, so that the 10 ms between looks
# hardly count.
measure() {
  local p=1024 dir pid t0 e
  local -a ts=() lines=()
  dir=$(mktemp -d "$WORK/measure-XXXXXX")
  while :; do
    netargs "$p" 3
    : > "$dir/out"
    set -m
    t0=$EPOCHREALTIME
    (cd "$dir" && exec "$Z" "${TRAIN[@]}" -r=1 > out 2> err) &
    pid=$!
    set +m
    ts=()
    while [ ${#ts[@]} -lt 3 ] && kill -0 "$pid" 2>/dev/null; do
      mapfile -t lines < "$dir/out"
      while [ ${#ts[@]} -lt ${#lines[@]} ] && [ ${#ts[@]} -lt 3 ]; do ts+=("$EPOCHREALTIME"); done
      sleep 0.01
    done
    kill -KILL -- "-$pid" 2>/dev/null
    wait "$pid" 2>/dev/null
    if [ ${#ts[@]} -lt 3 ]; then
      echo "FAIL measure: the trainer ended: $(head -c 300 "$dir/out" "$dir/err")" >> "$WORK/verdicts"
      Q=0.001 STARTUP=1
      break
    fi
    read -r Q STARTUP e < <(awk -v t0="$t0" -v a="${ts[0]}" -v c="${ts[2]}" -v p="$p" \
      'BEGIN { e = (c - a) / 2; printf "%.9g %.3f %.3f\n", e / p, a - t0, e }')
    if [ "$p" -ge 32767 ] || awk -v e="$e" 'BEGIN { exit !(e >= 0.25) }'; then break; fi
    p=$((p * 8 < 32767 ? p * 8 : 32767))
  done
  rm -rf "$dir"
  echo "note measured: an epoch of NET($p, 3) ${e} s, the start line after ${STARTUP} s" >> "$WORK/verdicts"
}

# Sets SHAPE, TRAIN and SIZE (its name) for an epoch of about $1 seconds:
# P patterns up to 32767, then more layers (up to 128).
sized() {
  local p l
  read -r p l < <(awk -v t="$1" -v q="$Q" 'BEGIN {
    if (q <= 0) q = 1e-9
    p = t / q; l = 3
    if (p > 32767) { p = 32767; l = 1 + int(2 * t / (p * q) + 0.999) }
    if (l > 128) l = 128
    p = int(p + 0.999); if (p < 1) p = 1
    print p, l }')
  netargs "$p" "$l"
  SIZE="NET($p, $l)"
}

# ---- helpers; each case runs in its own directory and writes its verdict ----

fail() { echo "FAIL $CASE: $*" >> "$WORK/verdicts"; FAILED=1; }

# The condition the case needs did not hold: this attempt checks nothing
# more, and the case runs again.
again() { AGAIN=$*; }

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

# A value as a message shows it: at most 300 bytes of it.
shown() {
  if [ ${#1} -le 300 ]; then echo "$1"; else echo "${1:0:300}... (${#1} bytes)"; fi
}

expect() { [ "$2" = "$3" ] || fail "$1: expected [$3], got [$(shown "$2")]"; }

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

# Starts the trainer in the background, in a process group of its own (as
# a shell with job control starts a job), its streams to out and err.
launch() {
  set -m
  "$@" > out 2> err &
  PID=$!
  set +m
}

begin() {
  CASE=$1
  FAILED=0
  mkdir "$WORK/$CASE.$TIMES" && cd "$WORK/$CASE.$TIMES" || exit 1
}

end() {
  [ "$FAILED" = 0 ] && [ -z "$AGAIN" ] && echo "ok   $CASE" >> "$WORK/verdicts"
  cd "$WORK" || exit 1
}

# Runs a case until the condition it needs held, at most three times; each
# time again measured afresh, with TIMES doubled.
attempts() {
  local n
  TIMES=1
  for n in 1 2 3; do
    AGAIN=
    "$@"
    [ -z "$AGAIN" ] && return
    echo "note $CASE: attempt $n: $AGAIN" >> "$WORK/verdicts"
    measure
    TIMES=$((TIMES * 2))
  done
  echo "FAIL $CASE: in each of 3 attempts: $AGAIN" >> "$WORK/verdicts"
}

# An epoch of about half a second, TIMES over.
short() { sized "$(awk -v k="$TIMES" 'BEGIN { print 0.5 * k }')"; }

# ---- the cases ----

# timeout sends its signal to the trainer and then to its own process group.
# It sends it 1 s plus four times the measured start-up after the launch, so
# that it falls in training, where it saves; where the trainer had not
# started training by then (no start line), the wait is too short.
case_timeout() {  # $1: name, $2: expected status, then timeout's options
  local name=$1 want=$2 wait st
  shift 2
  begin "$name"
  short
  wait=$(awk -v s="$STARTUP" -v k="$TIMES" 'BEGIN { printf "%.2f", (1 + 4 * s) * k * k }')
  timeout "$@" "$wait" "$Z" "${TRAIN[@]}" > out 2> err
  st=$?
  if ! grep -qxF "zolvane: start" out; then
    again "no start line when timeout sent its signal after $wait s"
    end
    return
  fi
  expect "status" "$st" "$want"
  expect "last line" "$(tail -n 1 out)" "$DUMPLINE"
  expect "stderr" "$(cat err)" ""
  saved
  left "err out w.dmp "
  end
}

# A stop sent to the trainer's process group, and to the trainer itself
# just before (as a wrapper that forwards it would): one request. Both come
# before the epoch under way ends (no dump line yet), or this attempt shows
# nothing.
case_group() {
  begin group
  short
  launch "$Z" "${TRAIN[@]}"
  waitline out "zolvane: start" || fail "no start line"
  kill -INT "$PID"
  if ! kill -INT -- "-$PID" 2>/dev/null || grep -qxF "$DUMPLINE" out; then
    again "the epoch ended before the second signal"
    waitjob "$PID"
    end
    return
  fi
  waitjob "$PID"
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
  short
  launch "$Z" "${TRAIN[@]}"
  waitline out "zolvane: start" || fail "no start line"
  kill -HUP "$PID"
  waitjob "$PID"
  expect "status" "$ST" 129
  expect "last line" "$(tail -n 1 out)" "$DUMPLINE"
  expect "stderr" "$(cat err)" ""
  saved
  left "err out w.dmp "
  end
}

# Two stops 1.5 s apart, both within the first epoch (of about 4 s, TIMES
# over): the second ends the training at once, and the earlier weights file
# is kept. Where the trainer had already ended the epoch of the first stop
# when the second was sent, this attempt shows nothing.
case_twice() {
  begin twice
  sized "$((4 * TIMES))"
  echo "note twice: $SIZE" >> "$WORK/verdicts"
  echo earlier > w.dmp
  launch "$Z" "${TRAIN[@]}"
  waitline out "zolvane: start" || fail "no start line"
  kill -INT "$PID"
  sleep 1.5
  if ! kill -INT "$PID" 2>/dev/null || grep -qxF "$DUMPLINE" out; then
    again "the epoch of the first stop ended within 1.5 s"
    waitjob "$PID"
    end
    return
  fi
  waitjob "$PID"
  expect "status" "$ST" 130
  expect "stdout" "$(cat out)" "zolvane: start"
  expect "stderr" "$(cat err)" "zolvane: stopped before the weights were written"
  expect "weights file" "$(head -c 300 w.dmp)" "earlier"
  left "err out w.dmp "
  end
}

# Under nohup SIGHUP stays ignored: the training goes on until SIGTERM.
# (Taken as a stop, SIGHUP would end it with status 129 after its epoch;
# taking its default action, at once.)
case_nohup() {
  begin nohup
  short
  launch nohup "$Z" "${TRAIN[@]}"
  waitline out "zolvane: start" || fail "no start line"
  kill -HUP "$PID"
  sleep 1
  kill -0 "$PID" 2>/dev/null || fail "SIGHUP ended it under nohup"
  kill -TERM "$PID"
  waitjob "$PID"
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
  short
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
  attempts case_timeout timeout-int 124 -s INT
  attempts case_timeout timeout-preserve 130 --preserve-status -s INT
  attempts case_hup
  attempts case_nohup
}

lane2() {
  attempts case_timeout timeout-term 124
  attempts case_group
  attempts case_twice
  attempts case_loop
}

: > "$WORK/verdicts"
measure
lane1 & l1=$!
lane2 & l2=$!
wait "$l1" "$l2"
sort "$WORK/verdicts"
[ "$(grep -c '^ok' "$WORK/verdicts")" = 8 ] && ! grep -q '^FAIL' "$WORK/verdicts"
