#!/usr/bin/env bash
# A product download against curl on the same file from the same server, as paired runs in one
# go: a file of SIZE_MB MiB (default 1024) of random bytes, served over HTTPS by the fake shop
# (velmora-fake-shop, a process of its own on loopback), fetched by
#   - the Manager (velmora-bench-tool download: HTTPS, SHA-256 while the bytes arrive, the ".part"
#     file on disk, the length and digest checks and the rename), and
#   - `curl -s -o /dev/null URL` (the transfer alone: no digest, nothing written).
# Each round times both once, in turn; the medians are compared. Target: ratio at most 1.10.
#
#   bench/compare_download.sh [build folder]     (default: build/release; RUNS=5 by default)
#
# The build folder needs velmora-bench-tool and velmora-fake-shop, e.g.
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_UI=OFF
#   cmake --build build/release --target velmora-bench-tool velmora-fake-shop
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/paired.sh

build=${1:-build/release}
tool=$(realpath "$build/bench/velmora-bench-tool")
shop=$build/tools/fake_shop/velmora-fake-shop
size_mb=${SIZE_MB:-1024}
runs=${RUNS:-5}
[[ -x $tool ]] || { echo "no $tool: build the velmora-bench-tool target first" >&2; exit 1; }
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

mkdir -p "$work/downloads"
declare -a manager peer
for round in $(seq "$runs"); do
  rm -f "$work/downloads/"*; sync
  manager+=("$(time_ms "$tool" download "$url" "$sha" "$size" "$ca" "$work/downloads/big")")
  sync
  peer+=("$(time_ms curl -s --cacert "$ca" -o /dev/null "$url")")
  echo "round $round: manager ${manager[-1]} ms, curl ${peer[-1]} ms"
done
[[ $(cat "$work/downloads/"big* | sha256sum | cut -d' ' -f1) == "$sha" ]] ||
  { echo "the Manager's file does not match" >&2; exit 1; }

m=$(median "${manager[@]}")
c=$(median "${peer[@]}")
r=$(ratio "$m" "$c")
echo
echo "medians of $runs paired runs, $(nproc) cores:"
printf 'download + SHA-256 + file   manager %6s ms   curl -o /dev/null %6s ms   ratio %s (target <= 1.10: %s)\n' \
  "$m" "$c" "$r" "$(verdict "$r" 1.10)"
