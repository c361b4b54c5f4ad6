#!/usr/bin/env bash
# Placement of the add-on-shaped archive (bench/make_addon_fixture.py: 4,000 entries, about
# 300 MB) by the Manager against the usual tools, as paired runs in one go (each round times
# every contender once, in turn; the medians are compared):
#   - the Manager (velmora-bench-tool unpack: the whole placement with its checks, the staging
#     folder, the flush to disk, the moves and the placement journal) against `bsdtar -xf`, into
#     an empty folder and over an existing install (bsdtar overwrites; the Manager sets the old
#     install aside and removes it);
#   - the Manager against `7z x` on the same tree packed with enhanced deflate by 7-Zip.
# Dirty pages are written out (`sync`) before every timed run, so no run pays for another's.
# Target: every ratio at most 0.50. For comparison only, a last row times `bsdtar -xf` followed by
# `sync -f` of the folder, which writes its files to disk as the Manager does before it places them.
#
#   bench/compare_unpack.sh [build folder]     (default: build/release; RUNS=7 by default;
#                                              FIXTURE=folder to reuse a generated fixture)
#
# The build folder needs velmora-bench-tool, e.g.
#   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_UI=OFF
#   cmake --build build/release --target velmora-bench-tool
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/paired.sh

build=${1:-build/release}
tool=$(realpath "$build/bench/velmora-bench-tool")
runs=${RUNS:-7}
[[ -x $tool ]] || { echo "no $tool: build the velmora-bench-tool target first" >&2; exit 1; }
command -v bsdtar >/dev/null || { echo "bsdtar is needed (Debian package libarchive-tools)" >&2; exit 1; }
seven=$(command -v 7z || command -v 7zz || true)
[[ -n $seven ]] || { echo "7-Zip is needed (Debian package 7zip)" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-compare-unpack-XXXXXX")
trap 'rm -rf "$work"' EXIT
export LOCALAPPDATA=$work/data
fixture=${FIXTURE:-$work/fixture}
if [[ ! -f $fixture/addon.zip || ! -f $fixture/addon64.zip ]]; then
  echo "making the fixture in $fixture ..."
  python3 bench/make_addon_fixture.py "$fixture" --deflate64
fi
zip=$fixture/addon.zip
d64=$fixture/addon64.zip

fresh() { rm -rf "$1" && mkdir -p "$1" && sync; }

declare -a m_empty b_empty m_repl b_repl m_d64 s_d64 b_synced
# Each contender's "replacing" folder starts with its own complete install.
fresh "$work/m-repl" && "$tool" unpack "$zip" "$work/m-repl"
fresh "$work/b-repl" && bsdtar -xf "$zip" -C "$work/b-repl"
for round in $(seq "$runs"); do
  fresh "$work/out"; m_empty+=("$(time_ms "$tool" unpack "$zip" "$work/out")")
  fresh "$work/out"; b_empty+=("$(time_ms bsdtar -xf "$zip" -C "$work/out")")
  sync; m_repl+=("$(time_ms "$tool" unpack "$zip" "$work/m-repl")")
  sync; b_repl+=("$(time_ms bsdtar -xf "$zip" -C "$work/b-repl")")
  fresh "$work/out"; m_d64+=("$(time_ms "$tool" unpack "$d64" "$work/out")")
  fresh "$work/out"; s_d64+=("$(time_ms "$seven" x -y -bd "-o$work/out" "$d64")")
  fresh "$work/out"
  b_synced+=("$(time_ms sh -c 'bsdtar -xf "$1" -C "$2" && sync -f "$2"' sh "$zip" "$work/out")")
  echo "round $round: manager ${m_empty[-1]}/${m_repl[-1]}/${m_d64[-1]} ms," \
    "bsdtar ${b_empty[-1]}/${b_repl[-1]}/${b_synced[-1]} ms, 7z ${s_d64[-1]} ms" \
    "(empty/replacing/deflate64; bsdtar then sync)"
done

# The Manager's result is the archive's tree, byte for byte.
fresh "$work/check" && "$tool" unpack "$zip" "$work/check"
diff -r "$fixture/tree" "$work/check" >/dev/null || { echo "the placed tree differs" >&2; exit 1; }

row() {  # name manager-median peer-median peer-name
  local r
  r=$(ratio "$2" "$3")
  printf '%-28s manager %6s ms   %-10s %6s ms   ratio %s (target <= 0.50: %s)\n' \
    "$1" "$2" "$4" "$3" "$r" "$(verdict "$r" 0.50)"
}
echo
echo "medians of $runs paired runs, $(nproc) cores:"
row "into an empty folder" "$(median "${m_empty[@]}")" "$(median "${b_empty[@]}")" "bsdtar -xf"
row "over an existing install" "$(median "${m_repl[@]}")" "$(median "${b_repl[@]}")" "bsdtar -xf"
row "deflate64, empty folder" "$(median "${m_d64[@]}")" "$(median "${s_d64[@]}")" "7z x"
printf '%-28s manager %6s ms   %-10s %6s ms   ratio %s (for comparison)\n' "empty, bsdtar then sync -f" \
  "$(median "${m_empty[@]}")" "bsdtar+sync" "$(median "${b_synced[@]}")" \
  "$(ratio "$(median "${m_empty[@]}")" "$(median "${b_synced[@]}")")"
