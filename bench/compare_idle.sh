#!/usr/bin/env bash
# The Manager's start-up time and idle memory against a bare WebKitGTK 4.1 window of the same size
# showing a small page (velmora-bare-window), as paired runs in one go. Each round starts both, in
# turn (the order alternates between rounds), each with fresh user folders of its own:
#   - time to window: from starting the program to its window mapped on the X display
#     (velmora-map-timer);
#   - idle memory: IDLE_S seconds (default 8) after the window is mapped, the PSS summed over the
#     program and every process it started (WebKit's web and network processes), bench/pss_tree.sh.
# The Manager runs as shipped against the fake shop its build names, past its first start
# ("setup_done"), so it opens on the store with the catalogue and its pictures. FIRST_START=1 starts
# it with empty folders instead (the welcome screen). The medians are compared.
# Targets: idle PSS at most 1.25 times the bare window's, time to window at most 1.10 times.
#
#   bench/compare_idle.sh [build folder]     (default: build/demo; RUNS=7, IDLE_S=8 by default)
#
# The build folder is a demo build (its shop is the fake shop on 127.0.0.1 with its CA file) with
# the `bench` target built, e.g.
#   cmake --preset demo -DVELMORA_BUILD_TESTS=OFF
#   cmake --build --preset demo --target bench
# Without $DISPLAY it runs everything on a private Xvfb (Debian `xvfb`). DETAIL=1 also prints each
# process of each tree (PSS, threads, processor time since it started). MANAGER=PATH measures another build of the Manager against the same shop;
# BEFORE=PATH adds a second build of the Manager (an earlier one, built as a demo build with the
# same shop) to every round, to compare two builds with the bare window in one run.
#
# CPU=1 measures instead what the window costs the processor while it sits still: SETTLE_S seconds
# (default 15, for the store's catalogue and pictures to load on a busy machine) after the window
# is mapped, the processor time (user + system) of the whole process tree over CPU_S seconds
# (default 20), as cores used (processor seconds per second). Each round runs the Manager on the
# store as shipped, the Manager with reduced motion asked for (GTK's "gtk-enable-animations=false"
# in its private GTK settings, which WebKit turns into "prefers-reduced-motion: reduce"), the bare
# window and, with BEFORE=PATH, that build of the Manager on the store. Processor time rather than
# wall time, so that other work on the machine counts little; the medians are compared (RUNS=3 by
# default here). Targets: the store with motion at most 0.10 cores, and at most 10 times its
# reduced-motion figure.
#
#   CPU=1 bench/compare_idle.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."
source bench/paired.sh

build=$(realpath "${1:-build/demo}")
cpu_mode=${CPU:-}
if [[ -n $cpu_mode ]]; then runs=${RUNS:-3}; else runs=${RUNS:-7}; fi
idle_s=${IDLE_S:-8}
settle_s=${SETTLE_S:-15}
cpu_s=${CPU_S:-20}
manager=${MANAGER:-$build/velmora-manager}
bare=$build/bench/velmora-bare-window
timer=$build/bench/velmora-map-timer
shop=$build/tools/fake_shop/velmora-fake-shop
for program in "$manager" "$bare" "$timer" "$shop"; do
  [[ -x $program ]] || { echo "no $program: build the bench target first" >&2; exit 1; }
done

cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
origin=$(cache_value VELMORA_SHOP_ORIGIN)
ca=$(cache_value VELMORA_EXTRA_CA_FILE)
port=${origin##*:}
if [[ ! $origin =~ ^https://127\.0\.0\.1:[0-9]+$ || $(basename "$ca") != ca.pem ]]; then
  echo "$build is not a demo build (shop $origin, CA file '$ca')" >&2
  exit 1
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-compare-idle-XXXXXX")
shop_pid= xvfb_pid=
cleanup() {
  [[ -n $shop_pid ]] && kill "$shop_pid" 2>/dev/null && wait "$shop_pid" 2>/dev/null
  [[ -n $xvfb_pid ]] && kill "$xvfb_pid" 2>/dev/null && wait "$xvfb_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# The fake shop the build names, on its port, writing its CA where the build looks for it.
shop_dir=$(dirname "$ca")
mkdir -p "$shop_dir"
rm -f "$shop_dir/ready"
"$shop" --port "$port" --data-dir "$shop_dir" --quiet >"$work/shop.log" 2>&1 &
shop_pid=$!
for _ in $(seq 100); do [[ -f $shop_dir/ready ]] && break; sleep 0.1; done
[[ -f $shop_dir/ready ]] || { echo "the fake shop did not start on port $port:" >&2; cat "$work/shop.log" >&2; exit 1; }

if [[ -z ${DISPLAY:-} ]]; then
  command -v Xvfb >/dev/null || { echo "no display and no Xvfb (apt-get install xvfb)" >&2; exit 1; }
  Xvfb -displayfd 5 -screen 0 1920x1080x24 -nolisten tcp -noreset 5>"$work/display" >/dev/null 2>&1 &
  xvfb_pid=$!
  for _ in $(seq 300); do (($(wc -l <"$work/display") > 0)) && break; sleep 0.1; done
  number=$(tr -dc 0-9 <"$work/display")
  [[ -n $number ]] || { echo "Xvfb did not start" >&2; exit 1; }
  export DISPLAY=:$number
fi

tree() {  # the process and its descendants, one id a line
  echo "$1"
  local child
  for child in $(cat /proc/"$1"/task/*/children 2>/dev/null); do tree "$child"; done
}

# Starts one program with fresh user folders of its own and waits for its window; sets `started_ms`
# (the time to the window), `started_pid` (the program) and `timer_pid`. A name ending in
# "-reduced" asks GTK, and so WebKit, for reduced motion.
start() {
  local name=$1 title=$2 program=$3
  local home=$work/$name-$round
  mkdir -p "$home"/{local,config,data,home,cache,tmp,run}
  chmod 700 "$home/run"
  if [[ $name != bare && -z ${FIRST_START:-} ]]; then
    mkdir -p "$home/local/Velmora/Manager"
    printf '{\n  "setup_done": true\n}\n' >"$home/local/Velmora/Manager/settings.json"
  fi
  if [[ $name == *-reduced ]]; then
    mkdir -p "$home/config/gtk-3.0"
    printf '[Settings]\ngtk-enable-animations=false\n' >"$home/config/gtk-3.0/settings.ini"
  fi
  local out=$home/timer.out
  env -u APPDATA -u USERPROFILE -u WAYLAND_DISPLAY \
    LOCALAPPDATA="$home/local" XDG_CONFIG_HOME="$home/config" XDG_DATA_HOME="$home/data" \
    XDG_CACHE_HOME="$home/cache" HOME="$home/home" TMPDIR="$home/tmp" XDG_RUNTIME_DIR="$home/run" \
    GDK_BACKEND=x11 NO_AT_BRIDGE=1 DBUS_SESSION_BUS_ADDRESS="unix:path=$home/no-bus" \
    "$timer" "$title" "$program" >"$out" 2>"$home/program.log" &
  timer_pid=$!
  while [[ ! -s $out ]] && kill -0 "$timer_pid" 2>/dev/null; do sleep 0.05; done
  read -r started_ms started_pid <"$out" || {
    echo "$name did not show its window:" >&2
    cat "$home/program.log" >&2
    exit 1
  }
}

# Ends the program started last and every process it started.
stop() {
  local pids
  pids=$(tree "$started_pid")
  kill "$started_pid" 2>/dev/null || true
  wait "$timer_pid" 2>/dev/null || true
  for _ in $(seq 100); do
    local alive=0
    for p in $pids; do [[ -d /proc/$p ]] && alive=1; done
    ((alive)) || break
    sleep 0.1
  done
  for p in $pids; do kill -9 "$p" 2>/dev/null || true; done
}

ticks=$(getconf CLK_TCK)
# Processor time of one process since it started, in clock ticks (user + system; fields 14 and 15
# of stat, counted after the command name in parentheses); nothing once it has ended.
cpu_ticks() { sed 's/.*) //' /proc/"$1"/stat 2>/dev/null | awk '{print $12 + $13}'; }

# Runs one program to its window, waits, measures; prints "<ms> <PSS KiB> <threads> <processes>".
measure() {
  start "$@"
  sleep "$idle_s"
  local figures
  figures=$(bench/pss_tree.sh "$started_pid")
  if [[ -n ${DETAIL:-} ]]; then
    for p in $(tree "$started_pid"); do
      printf '    %-16s %7s KiB PSS %4s threads %6s s processor\n' "$(cat /proc/"$p"/comm)" \
        "$(awk '/^Pss:/ {print $2}' /proc/"$p"/smaps_rollup)" "$(ls /proc/"$p"/task | wc -l)" \
        "$(awk -v t="$ticks" -v n="$(cpu_ticks "$p")" 'BEGIN {printf "%.1f", n / t}')" >&2
    done
  fi
  stop
  echo "$started_ms $figures"
}

# Runs one program to its window, lets it settle, and prints the processor time its process tree
# used over the next CPU_S seconds, in milliseconds. A process that starts meanwhile counts from
# zero; one that ends meanwhile is not counted.
measure_cpu() {
  start "$@"
  sleep "$settle_s"
  local -A before
  local p n
  for p in $(tree "$started_pid"); do
    n=$(cpu_ticks "$p") && [[ -n $n ]] && before[$p]=$n
  done
  local wall_start wall_end
  wall_start=$(date +%s%N)
  sleep "$cpu_s"
  local used=0
  for p in $(tree "$started_pid"); do
    if ! n=$(cpu_ticks "$p") || [[ -z $n ]]; then continue; fi
    n=$((n - ${before[$p]:-0}))
    used=$((used + n))
    if [[ -n ${DETAIL:-} ]]; then
      printf '    %-16s %6s s processor in %s s\n' "$(cat /proc/"$p"/comm)" \
        "$(awk -v t="$ticks" -v n="$n" 'BEGIN {printf "%.2f", n / t}')" "$cpu_s" >&2
    fi
  done
  wall_end=$(date +%s%N)
  stop
  # Divided by the wall time the two readings lay apart, which the sleep only bounds from below.
  echo $((used * 1000 / ticks)) $(((wall_end - wall_start) / 1000000))
}

cores() { awk -v ms="$1" -v wall="$2" 'BEGIN { printf "%.3f", ms / wall }'; }

# Calls ROUND_FN WHO TITLE PROGRAM for every contender in every round ($round set), each round
# starting with another contender, so that none always runs first.
each_round() {
  local fn=$1 n=${#contenders[@]} k who
  for round in $(seq "$runs"); do
    for ((k = 0; k < n; k++)); do
      who=${contenders[$(((round - 1 + k) % n))]}
      case $who in
        bare) "$fn" "$who" "Bare window" "$bare" ;;
        before) "$fn" "$who" "Velmora Manager" "$BEFORE" ;;
        *) "$fn" "$who" "Velmora Manager" "$manager" ;;
      esac
    done
  done
}

if [[ -n $cpu_mode ]]; then
  declare -A cores_of
  contenders=(manager manager-reduced bare)
  [[ -n ${BEFORE:-} ]] && contenders+=(before)
  # shellcheck disable=SC2317  # called through each_round
  cpu_round() {
    local used wall c
    read -r used wall < <(measure_cpu "$@")
    c=$(cores "$used" "$wall")
    cores_of[$1]+="$c "
    printf 'round %d: %-16s %6s s processor in %5s s: %s cores\n' "$round" "$1" \
      "$(awk -v ms="$used" 'BEGIN {printf "%.2f", ms / 1000}')" \
      "$(awk -v ms="$wall" 'BEGIN {printf "%.1f", ms / 1000}')" "$c"
  }
  each_round cpu_round
  median_of() {  # the median of decimal figures
    printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {
      printf "%.3f", (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'
  }
  # shellcheck disable=SC2086
  motion=$(median_of ${cores_of[manager]}) reduced=$(median_of ${cores_of[manager-reduced]})
  # shellcheck disable=SC2086
  barec=$(median_of ${cores_of[bare]})
  r=$(ratio "$motion" "$reduced")
  echo
  echo "medians of $runs rounds, $(nproc) cores, ${cpu_s} s from ${settle_s} s after the window:"
  printf 'bare window                %6s cores\n' "$barec"
  printf 'store, reduced motion      %6s cores\n' "$reduced"
  printf 'store, with motion         %6s cores (target <= 0.10: %s)   %s times reduced motion (target <= 10: %s)\n' \
    "$motion" "$(verdict "$motion" 0.10)" "$r" "$(verdict "$r" 10)"
  if [[ -n ${BEFORE:-} ]]; then
    # shellcheck disable=SC2086
    printf 'before, with motion        %6s cores\n' "$(median_of ${cores_of[before]})"
  fi
  exit 0
fi

declare -A ms_of pss_of
contenders=(manager bare)
[[ -n ${BEFORE:-} ]] && contenders+=(before)
# shellcheck disable=SC2317  # called through each_round
pss_round() {
  local ms pss threads procs
  read -r ms pss threads procs < <(measure "$@")
  ms_of[$1]+="$ms " pss_of[$1]+="$pss "
  printf 'round %d: %-7s %6s ms to window, %7s KiB PSS, %3s threads in %s processes\n' \
    "$round" "$1" "$ms" "$pss" "$threads" "$procs"
}
each_round pss_round

# shellcheck disable=SC2086
bt=$(median ${ms_of[bare]}) bp=$(median ${pss_of[bare]})
echo
echo "medians of $runs paired runs, $(nproc) cores, idle ${idle_s} s:"
printf 'bare window      %6s ms to window   %6s MiB idle PSS\n' "$bt" "$((bp / 1024))"
for who in "${contenders[@]}"; do
  [[ $who == bare ]] && continue
  # shellcheck disable=SC2086
  mt=$(median ${ms_of[$who]}) mp=$(median ${pss_of[$who]})
  rt=$(ratio "$mt" "$bt") rp=$(ratio "$mp" "$bp")
  printf '%-16s %6s ms to window   %6s MiB idle PSS   time ratio %s (target <= 1.10: %s)   PSS ratio %s (target <= 1.25: %s)\n' \
    "$who" "$mt" "$((mp / 1024))" "$rt" "$(verdict "$rt" 1.10)" "$rp" "$(verdict "$rp" 1.25)"
done
