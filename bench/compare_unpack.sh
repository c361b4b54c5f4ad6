#!/usr/bin/env bash
# Times the Manager's zip unpacker against the usual tools on the same two archives:
#   - a large many-file zip (2,400 files in 48 folders, deflate), and
#   - an enhanced-deflate (Deflate64) zip written by 7-Zip,
# each extracted into an empty folder: the Manager (manager_bench, the BM_Unpack* benchmarks fed
# with these files), `unzip -q`, `bsdtar -xf` (libarchive-tools) and `7z x`.
# Uses hyperfine when it is installed, else a plain loop of timed runs.
#
#   bench/compare_unpack.sh [build folder]     (default: build/release)
#
# The build folder needs manager_bench, e.g.
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_UI=OFF
#   cmake --build build/release --target manager_bench
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
bench=$build/bench/manager_bench
runs=${RUNS:-5}
[[ -x $bench ]] || { echo "no $bench: build the manager_bench target first" >&2; exit 1; }

seven=$(command -v 7z || command -v 7zz || true)
[[ -n $seven ]] || { echo "7-Zip is needed to write the fixtures (Debian package 7zip)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-compare-XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "making fixtures in $work ..."
many=$work/many-src
for d in $(seq 0 47); do
  dir=$many/Scenery$((d % 4))/tiles$d
  mkdir -p "$dir"
  for f in $(seq 0 49); do
    if ((f % 5 == 0)); then
      head -c 24576 /dev/urandom >"$dir/t$f.dds"
    else
      seq $((d * 1000 + f)) $((d * 1000 + f + 2400)) | sed 's/$/ runway taxiway apron tower approach/' >"$dir/f$f.xml"
    fi
  done
done
(cd "$many" && "$seven" a -tzip -mm=Deflate -bd "$work/many.zip" . >/dev/null)

d64=$work/d64-src/Aircraft
mkdir -p "$d64"
head -c 49152 /dev/urandom >"$work/block"
for _ in $(seq 64); do cat "$work/block"; done >"$d64/textures.bin"
seq 1 400000 | sed 's/$/ heading altitude vector squawk/' >"$d64/panel.cfg"
for i in $(seq 0 7); do
  head -c 40960 /dev/urandom >"$work/block"
  for _ in $(seq 24); do cat "$work/block"; done >"$d64/sound$i.wav"
done
(cd "$work/d64-src" && "$seven" a -tzip -mm=Deflate64 -mx=9 -bd "$work/d64.zip" . >/dev/null)
ls -l "$work/many.zip" "$work/d64.zip"

echo
echo "== the Manager (manager_bench) =="
VELMORA_BENCH_MANY_ZIP=$work/many.zip VELMORA_BENCH_D64_ZIP=$work/d64.zip \
  "$bench" --benchmark_filter='^BM_Unpack' --benchmark_min_time=1

out=$work/out
# name|command with ZIP and OUT placeholders
tools=()
command -v unzip >/dev/null && tools+=("unzip -q|unzip -q -o ZIP -d OUT")
command -v bsdtar >/dev/null && tools+=("bsdtar -xf|bsdtar -xf ZIP -C OUT")
tools+=("7z x|$seven x -y -bd -oOUT ZIP")

time_loop() {  # command; prints the mean wall time in ms over $runs runs
  local total=0 start end
  for _ in $(seq "$runs"); do
    rm -rf "$out" && mkdir -p "$out"
    start=$(date +%s%N)
    bash -c "$1" >/dev/null 2>&1
    end=$(date +%s%N)
    total=$((total + (end - start) / 1000))
  done
  echo "$((total / runs / 1000)) ms (mean of $runs runs)"
}

for zip in many d64; do
  echo
  echo "== other tools: $zip.zip =="
  for entry in "${tools[@]}"; do
    name=${entry%%|*}
    cmd=${entry#*|}
    cmd=${cmd//ZIP/$work/$zip.zip}
    cmd=${cmd//OUT/$out}
    rm -rf "$out" && mkdir -p "$out"
    if ! bash -c "$cmd" >/dev/null 2>&1; then
      echo "$name: cannot extract this archive"
      continue
    fi
    if command -v hyperfine >/dev/null; then
      hyperfine --style basic --runs "$runs" --prepare "rm -rf '$out' && mkdir -p '$out'" \
        -n "$name" "$cmd"
    else
      echo "$name: $(time_loop "$cmd")"
    fi
  done
done
