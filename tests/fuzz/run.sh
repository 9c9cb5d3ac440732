#!/usr/bin/env bash
# Runs fuzz targets for a bounded time each and prints executions, time and findings per
# target. Each starts from its corpus in the repository (tests/fuzz/corpus/TARGET) and from the
# inputs that earlier runs in the same build directory found (BUILD_DIR/fuzz/corpus/TARGET);
# crashing and hanging inputs go to BUILD_DIR/fuzz/findings/TARGET, each target's output to
# BUILD_DIR/fuzz/logs/TARGET.log.
#
# usage: run.sh BUILD_DIR SECONDS [TARGET...]    (all targets when none is named)
# Exits with 1 when any target had a finding.
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$1
seconds=$2
shift 2
targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in "$here"/*.fuzz.cpp; do
    name=$(basename "$source")
    targets+=("${name%.fuzz.cpp}")
  done
fi

out=$build/fuzz
mkdir -p "$out/logs"
field() { sed -n "s/.* $1=\([^ ]*\).*/\1/p" <<<"$2"; }

format='%-20s %10s %8s %8s %7s %11s %7s %6s %8s\n'
rows=()
failed=0
for target in "${targets[@]}"; do
  program=$build/tests/fuzz/fuzz_$target
  log=$out/logs/$target.log
  args=(--seconds="$seconds" --corpus="$here/corpus/$target" --work="$out/corpus/$target"
        --findings="$out/findings/$target")
  [[ -f $here/dict/$target.dict ]] && args+=(--dict="$here/dict/$target.dict")
  echo "fuzz: $target for ${seconds}s"
  "$program" "${args[@]}" 2>"$log"
  status=$?
  summary=$(grep '^#summary' "$log" | tail -n 1)
  findings=$(field findings "$summary")
  if ((status != 0)) || [[ "${findings:-1}" != 0 ]]; then
    failed=1
    grep -E '^#(finding|timeout)|check failed|ERROR: |runtime error' "$log" | head -n 5 | sed 's/^/  /'
    echo "  full report: $log"
    echo "  reproduce:   $program FILE"
  fi
  rows+=("$(printf "$format" "$target" "$(field execs "$summary")" "$(field seconds "$summary")" \
    "$(field execs_per_second "$summary")" "$(field cpu_seconds "$summary")" \
    "$(field execs_per_cpu_second "$summary")" "$(field corpus "$summary")" \
    "$(field edges "$summary")" "${findings:-?}")")
done

printf "\n$format" target execs seconds execs/s cpu-s execs/cpu-s corpus edges findings
printf '%s\n' "${rows[@]}"
exit "$failed"
