#!/usr/bin/env bash
# Builds Velmora Manager against the bundled demo shop (a fake shop on loopback with its own test
# CA) and starts both. The manager runs with a demo home under build/demo/ (its data folder, a
# demo X-Plane 12 folder and the copy of the program that it runs, which a self-update replaces),
# so nothing of yours is touched. Stop with Ctrl+C or by closing the window.
#
#   run-demo.sh [--old-manager] [MANAGER ARGS...]
#
# --old-manager lays out the maker's older manager in the demo home (the fixture
# velmora-old-manager: its signed program, registration, launchers, start-with-Windows value and
# saved purchases), gives the demo account the three companion editions a move brings over, and
# starts the manager with --legacy-migration, as the old manager does when it hands over.
set -euo pipefail
cd "$(dirname "$0")/.."
OLD_MANAGER=0
if [[ ${1:-} == --old-manager ]]; then
  OLD_MANAGER=1
  shift
fi
./scripts/setup.sh

BUILD=$PWD/build/demo
SHOP_DIR=$BUILD/demo-shop
HOME_DIR=$BUILD/demo-home
XPLANE_DIR="$HOME_DIR/X-Plane 12"
PROGRAM_DIR=$HOME_DIR/program
PORT=8443
mkdir -p "$SHOP_DIR" "$HOME_DIR/tmp" "$HOME_DIR/local" "$HOME_DIR/roaming" "$HOME_DIR/config" "$HOME_DIR/data" \
  "$XPLANE_DIR/Custom Scenery" "$XPLANE_DIR/Aircraft" "$PROGRAM_DIR"
rm -f "$SHOP_DIR/ready"

cmake --preset demo -DVELMORA_BUILD_TESTS=OFF >/dev/null
cmake --build --preset demo --target velmora-manager velmora-fake-shop velmora-old-manager
# The demo runs a copy of the program: a self-update replaces the copy, never the build's own file
# (the demo build verifies updates against a key pair of its own, made in build/demo when it was
# configured; scripts/demo-update.sh signs the update it offers with that key).
install -m 0755 "$BUILD/velmora-manager" "$PROGRAM_DIR/velmora-manager"

"$BUILD/tools/fake_shop/velmora-fake-shop" --port "$PORT" --data-dir "$SHOP_DIR" --quiet &
SHOP_PID=$!
trap 'kill $SHOP_PID 2>/dev/null || true' EXIT
for _ in $(seq 100); do [[ -f $SHOP_DIR/ready ]] && break; sleep 0.1; done
[[ -f $SHOP_DIR/ready ]] || { echo "run-demo: the demo shop did not start" >&2; exit 1; }

# The simulator's own pointer file, as X-Plane 12 writes it, naming the demo folder.
printf '%s\n' "$XPLANE_DIR" > "$HOME_DIR/local/x-plane_install_12.txt"

DEMO_ENV=(LOCALAPPDATA="$HOME_DIR/local" APPDATA="$HOME_DIR/roaming" XDG_CONFIG_HOME="$HOME_DIR/config"
  XDG_DATA_HOME="$HOME_DIR/data" TMPDIR="$HOME_DIR/tmp")
MANAGER_ARGS=()
if ((OLD_MANAGER)); then
  SHOP=$(cat "$SHOP_DIR/ready")
  control() {  # METHOD PATH [BODY]
    curl -fsS --cacert "$SHOP_DIR/ca.pem" -X "$1" "$SHOP/_control/$2" \
      ${3:+-H 'Content-Type: application/json' --data-binary "$3"} >/dev/null
  }
  # Signed Windows programs of the maker (made once): the old manager's program and every
  # companion edition's are copies of maker.exe; the demo build trusts their test CA.
  SIGNED=$BUILD/demo-signed
  [[ -f $SIGNED/maker.exe ]] || ./tools/fixtures/make-signed-programs.sh "$SIGNED" >/dev/null
  control POST feed/program "{\"path\":\"$SIGNED/maker.exe\"}"
  control POST library "@tools/fake_shop/fixtures/editions-library.json"
  # Its Desktop launcher goes to the demo home's Desktop, not yours.
  mkdir -p "$HOME_DIR/Desktop"
  printf 'XDG_DESKTOP_DIR="%s"\n' "$HOME_DIR/Desktop" > "$HOME_DIR/config/user-dirs.dirs"
  if [[ ! -f $HOME_DIR/local/CorvaneManager/CorvaneManager.exe ]]; then
    env "${DEMO_ENV[@]}" "$BUILD/tools/velmora-old-manager" install --exe "$SIGNED/maker.exe" >/dev/null
  fi
  MANAGER_ARGS=(--legacy-migration)
  cat <<INFO
Old manager: laid out in $HOME_DIR/local/CorvaneManager (remove $HOME_DIR to start over).
The move's account step e-mails a code; read it with
  curl --cacert $SHOP_DIR/ca.pem "$SHOP/_control/account-code?email=mara.ellison%40example.com"
INFO
fi

cat <<INFO
Demo shop: $(cat "$SHOP_DIR/ready")
Sign in: the manager opens the shop's approval page in your browser. The demo shop uses a test
certificate ($SHOP_DIR/ca.pem): accept the browser's warning, or approve from a terminal with
  curl --cacert $SHOP_DIR/ca.pem -X POST $(cat "$SHOP_DIR/ready")/_control/sign-in/approve -d '{}'
Products install into: $XPLANE_DIR
Companion apps (Halvex) install from the demo shop's release feed into: $HOME_DIR/local
Manager update: ./scripts/demo-update.sh makes the demo shop offer version 0.2.42; then press
"Check for updates" under Settings. Installing it replaces the demo's copy of the program with a
stand-in that says so and ends the demo (the demo has no newer build to run).
INFO

# The demo shop also serves the companion apps' release feed (the demo build sends the feed's host
# to it); their stand-in setup programs write their Apps-and-features entries with reg-write.sh.
env "${DEMO_ENV[@]}" VELMORA_REG_WRITE="$PWD/tools/fixtures/reg-write.sh" \
  "$PROGRAM_DIR/velmora-manager" ${MANAGER_ARGS[@]+"${MANAGER_ARGS[@]}"} "$@"
