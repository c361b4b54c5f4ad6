#!/usr/bin/env bash
# Builds the fuzz targets (the "fuzz" preset) and runs each one, one after another: first every
# input kept in its corpus (fuzz/corpus/<target>), then fuzzing for FUZZ_SECONDS (default 20).
# Exits non-zero when any target finds something; the input that did it is kept as
# build/fuzz/findings/<target>/crash-* (or leak-, timeout-, oom-), which the target takes as an
# argument to run it again.
#
#   fuzz/run.sh                       every target, the short run CI does
#   FUZZ_SECONDS=600 fuzz/run.sh unpack json
#                                     a longer run of some targets
#
# New inputs found while fuzzing go to build/fuzz/corpus-work/<target>, kept between runs; copy
# a small one into fuzz/corpus/<target> when it reaches code the seeds do not.
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_EACH=${FUZZ_SECONDS:-20}

# Per target: max_len (bytes a mutated input may reach), rss_limit_mb, timeout (seconds per input).
# Texts: an answer of the shop is read whole up to 8 MiB and the record files are a few KiB; an
# input of 64 KiB covers every structure, and 1 GiB under the sanitizers is far above what reading
# even an 8 MiB text takes. A value file of the registry emulation may hold 32 MiB. The unpacker
# writes at most an entry's declared size, so a 64 KiB archive unpacks to some 64 MiB at most
# (deflate's ratio); the Deflate64 target stops the decoder after 4 MiB, as the unpacker stops an
# entry at its declared size. An input that takes longer than its timeout is a finding.
declare -A LIMITS=(
  [deflate64]="65536 1024 10"
  [installed]="65536 1024 5"
  [json]="65536 1024 5"
  [migration_journal]="65536 1024 5"
  [placement_journal]="65536 1024 5"
  [registry_store]="65536 1024 5"
  [session]="16384 1024 5"
  [settings]="65536 1024 5"
  [shop_answers]="65536 1024 5"
  [unpack]="65536 2048 30"
)

if (($#)); then targets=("$@"); else mapfile -t targets < <(printf '%s\n' "${!LIMITS[@]}" | sort); fi
for t in "${targets[@]}"; do
  [[ -n ${LIMITS[$t]:-} ]] || { echo "fuzz: no target named $t" >&2; exit 2; }
done

# Readable stack traces in reports, when clang 19's symbolizer is there.
if [[ -z ${ASAN_SYMBOLIZER_PATH:-} ]] && command -v llvm-symbolizer-19 >/dev/null; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-19)
fi

cmake --preset fuzz >/dev/null
cmake --build --preset fuzz

failed=()
for t in "${targets[@]}"; do
  read -r max_len rss timeout <<<"${LIMITS[$t]}"
  bin=build/fuzz/fuzz/fuzz_$t
  seeds=fuzz/corpus/$t
  work=build/fuzz/corpus-work/$t
  findings=build/fuzz/findings/$t
  mkdir -p "$work" "$findings"
  limits=(-rss_limit_mb="$rss" -timeout="$timeout" -artifact_prefix="$findings/")
  echo "fuzz: $t (${SECONDS_EACH}s)"
  # Every kept input whole, as it is (fuzzing itself cuts inputs to max_len).
  if ! "$bin" "${limits[@]}" "$seeds"/* >"$findings/replay.log" 2>&1; then
    echo "fuzz: $t failed on a kept input; see $findings/replay.log" >&2
    tail -n 30 "$findings/replay.log" >&2
    failed+=("$t")
    continue
  fi
  if ! "$bin" "${limits[@]}" -max_len="$max_len" -max_total_time="$SECONDS_EACH" \
      -print_final_stats=1 "$work" "$seeds" >"$findings/fuzz.log" 2>&1; then
    echo "fuzz: $t found something; see $findings/fuzz.log" >&2
    tail -n 40 "$findings/fuzz.log" >&2
    failed+=("$t")
    continue
  fi
  grep -E '^stat::number_of_executed_units' "$findings/fuzz.log" | sed "s/^/fuzz: $t: /"
done

if ((${#failed[@]})); then
  echo "fuzz: findings in ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: ${#targets[@]} targets clean"
