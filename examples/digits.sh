#!/bin/sh
# digits.sh: train the 64-64-10 digits network of digits.rsp, recognise the
# 359 test patterns and print the test accuracy.
#
# Run it from a scratch copy of the examples directory, with zolvane, zolvish
# and zolvane-score on PATH; from the repository root, after building:
#   export PATH="$PWD/build/trainer:$PWD/build/recognizer:$PWD/tools:$PATH"
#   cp -r examples "$(mktemp -d)/" && cd "$_/examples" && sh digits.sh
# It writes digits.dmp, digits.out and digits.err (the trainer's standard
# error) into the current directory.
#
# The training is a warm start on growing subsets: the first 50 patterns to an
# error of 0.01, the first 300 to 0.005, then all 1438 to 0.001, each stage
# resuming from the weights file of the one before. Trained on all patterns
# from the start, the network jumps to all outputs 0 in its third epoch (error
# 0.100000) and stays near there (0.091586 after more than 10000 epochs).
set -eu

for f in digits.rsp digits.trn digits.rgn digits.cls; do
  if [ ! -r "$f" ]; then
    echo "digits.sh: $f not found: run me from a copy of the examples directory" >&2
    exit 2
  fi
done

rm -f digits.dmp  # a fresh start: the first stage begins from the initial weights
: >digits.err
for stage in "50 0.01" "300 0.005" "1438 0.001"; do
  set -- $stage
  echo "digits.sh: the first $1 patterns to -err=$2"
  # -r=1 and awk: only the last progress line, whose number counts the epochs.
  # Standard error goes to a file: the big steps of a stage's first epochs can
  # drive a unit's input below the exponential's range, and each time the
  # trainer writes "exp: OVERFLOW error" there (harmless: the unit's output is
  # then a tiny positive value).
  status=0
  zolvane @digits.rsp -samp="$1" -err="$2" -r=1 -t >digits.log 2>digits.stage || status=$?
  awk '/^nntrain: / { last = $0; next } { if (last != "") print last; last = ""; print }
       END { if (last != "") print last }' digits.log
  grep -v '^exp: OVERFLOW error$' digits.stage >&2 || :
  n=$(grep -c '^exp: OVERFLOW error$' digits.stage || :)
  [ "$n" -eq 0 ] || echo "digits.sh: $n \"exp: OVERFLOW error\" line(s) written to digits.err"
  cat digits.stage >>digits.err
  [ "$status" -eq 0 ] || exit "$status"
done
rm -f digits.log digits.stage

zolvish @digits.rsp -samp=359
zolvane-score digits.out digits.cls
