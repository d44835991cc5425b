#!/usr/bin/env bash
# Runs a copy of scripts/fuzz against stand-ins for what it calls: scripts/bootstrap and cmake
# record their calls, and the build makes each harness a stand-in fuzzer that, as libFuzzer does,
# keeps a new input of 7 bytes in the first corpus folder it is given, prints its count of
# inputs run, and ends; or writes a fault's input and ends with 77 when the test names its
# harness; or, when the test asks it to hang, waits for SIGTERM and records whether its
# temporary folder still existed then.
#
#   fuzz_script_test.sh <repository> <scratch folder>
set -euo pipefail
source_dir="$1"
work="$2"
rm -rf "$work"
tree="$work/tree"
bin="$work/bin"
mkdir -p "$tree/scripts" "$tree/testing/fuzz" "$bin"
cp "$source_dir/scripts/fuzz" "$tree/scripts/"
cp "$source_dir/testing/fuzz/CMakeLists.txt" "$tree/testing/fuzz/"
failures=0
fail() {
  echo "FAILED: $*" >&2
  failures=$((failures + 1))
}

cat >"$tree/scripts/bootstrap" <<EOF
#!/bin/sh
echo "bootstrap \$*" >>'$work/calls'
EOF
cat >"$bin/fuzzer" <<EOF
#!/bin/bash
name="\${0##*/fuzz_}"
corpus=""
artifacts=""
for arg in "\$@"; do
  case "\$arg" in
    -artifact_prefix=*) artifacts="\${arg#*=}" ;;
    -*) ;;
    *) if [ -z "\$corpus" ]; then corpus="\$arg"; fi ;;
  esac
done
if [ -e '$work/hang' ]; then
  trap 'if [ -d "\$TMPDIR" ]; then echo present; else echo gone; fi >'"'$work/tmpdir_at_term'"'; exit 0' TERM
  echo "\$\$" >'$work/fuzzer.pid'
  while :; do sleep 0.1; done
fi
printf 1234567 >"\$corpus/input-\$\$"
echo "stat::number_of_executed_units: 5" >&2
if [ -e "$work/fail_\$name" ]; then
  printf x >"\${artifacts}crash-1"
  exit 77
fi
EOF
cat >"$bin/cmake" <<EOF
#!/bin/bash
echo "cmake \$*" >>'$work/calls'
if [ "\$1" = --build ]; then
  mkdir -p build-fuzz/bin
  for target in "\${@:5}"; do cp '$bin/fuzzer' "build-fuzz/bin/\$target"; done
fi
EOF
chmod +x "$tree/scripts/bootstrap" "$tree/scripts/fuzz" "$bin/fuzzer" "$bin/cmake"
export PATH="$bin:$PATH"
names="$("$tree/scripts/fuzz" list)"
if [ "$(wc -l <<<"$names")" -lt 13 ]; then fail "the harness list is short: $names"; fi

# An unknown harness is refused before anything is installed or built.
status=0
"$tree/scripts/fuzz" run no_such_harness 2 2>"$work/err" || status=$?
if [ "$status" -ne 2 ] || ! grep -q "no harness named 'no_such_harness'" "$work/err"; then
  fail "an unknown harness ended with $status: $(cat "$work/err")"
fi
if [ -e "$work/calls" ]; then fail "an unknown harness was built: $(cat "$work/calls")"; fi

# Every harness runs and is reported, one with a fault among them; inputs kept by an earlier run
# are not counted as this one's.
mkdir -p "$tree/build-fuzz/corpus/gateway_payload"
head -c 5000 /dev/zero >"$tree/build-fuzz/corpus/gateway_payload/earlier"
touch "$work/fail_admin_body"
status=0
"$tree/scripts/fuzz" all 2 2>"$work/err" || status=$?
rm "$work/fail_admin_body"
if [ "$status" -ne 1 ]; then fail "a run of all with a fault ended with $status"; fi
summary="$(sed -n '/^Every harness, 2 s each:$/,$p' "$work/err")"
if [ -z "$summary" ]; then fail "no summary: $(tail -5 "$work/err")"; fi
while read -r name; do
  line="$(grep "^  $name: " <<<"$summary" || true)"
  if [ "$name" = admin_body ]; then
    expected="$name: FAULT (status 77): build-fuzz/artifacts/admin_body-crash-1; 5 inputs run in 2 s; 1 new inputs kept, the largest 7 bytes"
  else
    expected="$name: no fault; 10 inputs run in 2 s; 2 new inputs kept, the largest 7 bytes"
  fi
  if [[ "$line" != "  $expected (log: build-fuzz/logs/$name.log)" ]]; then
    fail "the summary's line of $name: '$line', not '$expected'"
  fi
done <<<"$names"
if [ -n "$(ls -A "$tree/build-fuzz/tmp")" ]; then fail "left in build-fuzz/tmp: $(ls "$tree/build-fuzz/tmp")"; fi

# SIGTERM to the script stops the fuzzer while its temporary folder is still there, waits for
# it, then removes the folder.
touch "$work/hang"
"$tree/scripts/fuzz" run log_replay 600 2>"$work/err" &
script=$!
for _ in $(seq 600); do
  if [ -s "$work/fuzzer.pid" ]; then break; fi
  sleep 0.1
done
if [ ! -s "$work/fuzzer.pid" ]; then
  fail "the fuzzer did not start: $(cat "$work/err")"
  kill -KILL "$script"
else
  fuzzer="$(cat "$work/fuzzer.pid")"
  kill -TERM "$script"
  for _ in $(seq 600); do
    if ! kill -0 "$script" 2>/dev/null; then break; fi
    sleep 0.1
  done
  status=0
  if kill -0 "$script" 2>/dev/null; then
    fail "the script did not end on SIGTERM"
    kill -KILL "$script"
  fi
  wait "$script" || status=$?
  if [ "$status" -ne 143 ]; then fail "the script ended on SIGTERM with $status"; fi
  if kill -0 "$fuzzer" 2>/dev/null; then
    fail "the fuzzer ran on after the script ended"
    kill -KILL "$fuzzer"
  fi
  at_term="$(cat "$work/tmpdir_at_term" 2>/dev/null || echo "no record")"
  if [ "$at_term" != present ]; then fail "the fuzzer's temporary folder at SIGTERM: $at_term"; fi
  if [ -n "$(ls -A "$tree/build-fuzz/tmp")" ]; then
    fail "left in build-fuzz/tmp after SIGTERM: $(ls "$tree/build-fuzz/tmp")"
  fi
fi

if [ "$failures" -gt 0 ]; then exit 1; fi
rm -rf "$work"
echo "scripts/fuzz: every check passed"
