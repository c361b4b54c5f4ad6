#!/usr/bin/env bash
# Sums the proportional set size (PSS) of a process and all its descendants, from
# /proc/PID/smaps_rollup, and counts their threads:
#
#   bench/pss_tree.sh PID          prints "<PSS in KiB> <threads> <processes>"
#
# PSS shares each page among the processes that map it, so the sum over a tree (a WebKitGTK
# program and its web and network processes) is what the tree costs the machine.
set -euo pipefail
root=$1
[[ -d /proc/$root ]] || { echo "no process $root" >&2; exit 1; }

tree() {  # the process and its descendants, one id a line
  echo "$1"
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do tree "$child"; done
}

pss=0 threads=0 procs=0
for pid in $(tree "$root" | sort -un); do
  kb=$(awk '/^Pss:/ {print $2}' /proc/"$pid"/smaps_rollup 2>/dev/null || true)
  [[ -n $kb ]] || continue
  pss=$((pss + kb))
  threads=$((threads + $(ls /proc/"$pid"/task 2>/dev/null | wc -l)))
  procs=$((procs + 1))
done
echo "$pss $threads $procs"
