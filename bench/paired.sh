# Paired timing helpers for the bench/compare_*.sh scripts (sourced, not run).
#
# time_ms CMD...        runs CMD once (its output dropped) and prints its wall time in ms
# median VALUES...      prints the median of whole numbers
# ratio A B             prints A/B with two decimals
# verdict RATIO LIMIT   prints "ok" when RATIO <= LIMIT, else "MISSED"

time_ms() {
  local start end
  start=$(date +%s%N)
  "$@" >/dev/null 2>&1 || { echo "failed: $*" >&2; return 1; }
  end=$(date +%s%N)
  echo $(((end - start) / 1000000))
}

median() {
  printf '%s\n' "$@" | sort -n | awk '{v[NR] = $1} END {
    if (NR % 2) print v[(NR + 1) / 2]; else print int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'
}

ratio() {
  awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }'
}

verdict() {
  awk -v r="$1" -v l="$2" 'BEGIN { print (r <= l ? "ok" : "MISSED") }'
}
