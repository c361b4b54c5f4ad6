#!/usr/bin/env bash
# Times the Manager's product download against curl on the same file from the same server:
# a file of SIZE_MB MiB (default 1024) of random bytes, served over HTTPS by the fake shop
# (velmora-fake-shop, a process of its own on loopback), fetched and its SHA-256 checked by
#   - the Manager (manager_bench, BM_DownloadAndVerify: HTTPS, SHA-256 while the bytes arrive, the
#     ".part" file on disk, the digest check and the rename),
#   - `curl -s URL | sha256sum` (nothing written to disk), and
#   - `curl -s URL | tee FILE | sha256sum` (the same, also writing the file, as the Manager does),
#   - `curl -s URL | openssl dgst -sha256` (the digest by OpenSSL, as the Manager computes it), and
#   - `curl -s -o /dev/null URL` (the transfer alone, no digest: the floor for all of the above).
# Uses hyperfine when it is installed, else a plain loop of timed runs.
#
#   bench/compare_download.sh [build folder]     (default: build/release)
#
# The build folder needs manager_bench and velmora-fake-shop, e.g.
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_UI=OFF
#   cmake --build build/release --target manager_bench velmora-fake-shop
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
bench=$build/bench/manager_bench
shop=$build/tools/fake_shop/velmora-fake-shop
size_mb=${SIZE_MB:-1024}
runs=${RUNS:-3}
[[ -x $bench ]] || { echo "no $bench: build the manager_bench target first" >&2; exit 1; }
[[ -x $shop ]] || { echo "no $shop: build the velmora-fake-shop target first" >&2; exit 1; }
command -v curl >/dev/null || { echo "curl is needed" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-compare-download-XXXXXX")
shop_pid=
cleanup() {
  [[ -n $shop_pid ]] && kill "$shop_pid" 2>/dev/null && wait "$shop_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

echo "making a ${size_mb} MiB file in $work ..."
head -c "${size_mb}M" /dev/urandom >"$work/big.bin"

"$shop" --data-dir "$work/shop" --quiet >/dev/null &
shop_pid=$!
for _ in $(seq 100); do [[ -f $work/shop/ready ]] && break; sleep 0.1; done
[[ -f $work/shop/ready ]] || { echo "the fake shop did not start" >&2; exit 1; }
origin=$(head -n1 "$work/shop/ready")
ca=$work/shop/ca.pem

registered=$(curl -s --cacert "$ca" -X POST "$origin/_control/downloads" \
  -H 'content-type: application/json' \
  -d "{\"name\":\"big.bin\",\"file\":\"$work/big.bin\",\"require_bearer\":false}")
field() { sed -E "s/.*\"$1\":\"?([^\",}]*)\"?.*/\\1/" <<<"$registered"; }
url=$(field url)
sha=$(field sha256)
size=$(field size)
echo "serving $url ($size bytes, sha256 $sha)"

echo
echo "== the Manager (manager_bench) =="
VELMORA_BENCH_DOWNLOAD_URL=$url VELMORA_BENCH_DOWNLOAD_SHA256=$sha \
  VELMORA_BENCH_DOWNLOAD_SIZE=$size VELMORA_BENCH_DOWNLOAD_CA=$ca \
  "$bench" --benchmark_filter='^BM_DownloadAndVerify'

check() {  # the digest curl's side computed must be the published one
  local got
  got=$(bash -c "$1" | sed -E 's/^(SHA2-256\(stdin\)= )?([0-9a-f]{64}).*/\2/')
  [[ $got == "$sha" ]] || { echo "digest mismatch: $got" >&2; exit 1; }
}

time_loop() {  # command; prints the mean wall time in ms over $runs runs
  local total=0 start end
  for _ in $(seq "$runs"); do
    start=$(date +%s%N)
    bash -c "$1" >/dev/null 2>&1
    end=$(date +%s%N)
    total=$((total + (end - start) / 1000))
  done
  echo "$((total / runs / 1000)) ms (mean of $runs runs)"
}

declare -a tools=(
  "curl | sha256sum::curl -s --cacert '$ca' '$url' | sha256sum"
  "curl | tee file | sha256sum::curl -s --cacert '$ca' '$url' | tee '$work/curl.bin' | sha256sum"
  "curl | openssl dgst -sha256::curl -s --cacert '$ca' '$url' | openssl dgst -sha256"
  "curl -o /dev/null::curl -s --cacert '$ca' -o /dev/null '$url'"
)
for entry in "${tools[@]}"; do
  name=${entry%%::*}
  cmd=${entry#*::}
  echo
  echo "== $name =="
  [[ $cmd == *"/dev/null"* ]] || check "$cmd"
  if command -v hyperfine >/dev/null; then
    hyperfine --style basic --runs "$runs" -n "$name" "$cmd"
  else
    echo "$name: $(time_loop "$cmd")"
  fi
done
