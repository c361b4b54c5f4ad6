#!/usr/bin/env bash
# Installs everything a fresh Debian 12 machine lacks to build, run and test Velmora Manager:
# Debian packages (apt-get) and the front end's npm packages (npm ci). Safe to run again.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config git
  # libraries of the program
  nlohmann-json3-dev libfmt-dev libssl-dev libcurl4-openssl-dev libasio-dev libzip-dev zlib1g-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev
  # tests, benchmarks and the fake shop
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev openssl minisign 7zip unzip
  libarchive-tools
  # small signed Windows programs for the signature tests (tools/fixtures/make-signed-programs.sh)
  gcc-mingw-w64-x86-64 osslsigncode
  # the fuzz targets (fuzz/run.sh): clang 19 with libFuzzer and the sanitizers' runtimes, and its
  # symbolizer for readable reports; Debian's default clang 14 has no std::expected
  clang-19 libclang-rt-19-dev llvm-19
  # window tests and the browser for the front end's end-to-end tests (iproute2: the loopback of
  # the window tests' own network namespace)
  xvfb x11-utils xdotool libx11-dev xdg-utils chromium trayer iproute2
  # a private session bus for the tray tests' StatusNotifierWatcher (dbus-run-session)
  dbus-daemon dbus-bin
  # drawing the application icon again (icons/make-icons.mjs; the build uses the committed PNGs)
  librsvg2-bin
  # the Desktop folder the desktop shortcut goes to (xdg-user-dir)
  xdg-user-dirs
  # the demo's calls to its shop's control interface (scripts/run-demo.sh --old-manager)
  curl
  # front end
  nodejs npm
)

missing=()
for p in "${PACKAGES[@]}"; do
  # nodejs/npm may come from elsewhere on a prepared machine; only the commands matter.
  if [[ $p == nodejs ]] && command -v node >/dev/null; then continue; fi
  if [[ $p == npm ]] && command -v npm >/dev/null; then continue; fi
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  echo "setup: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [[ -f ui/package-lock.json ]]; then
  # Reinstall only when the lock file changed since the last install.
  stamp=ui/node_modules/.velmora-lock
  if [[ ! -f $stamp ]] || ! cmp -s ui/package-lock.json "$stamp"; then
    npm ci --prefix ui --no-audit --no-fund --loglevel=error
    cp ui/package-lock.json "$stamp"
  fi
fi
