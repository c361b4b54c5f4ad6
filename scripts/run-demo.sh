#!/usr/bin/env bash
# Builds Velmora Manager against the bundled demo shop (a fake shop on loopback with its own test
# CA) and starts both. Stop with Ctrl+C.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

BUILD=build/demo
SHOP_DIR=$BUILD/demo-shop
PORT=8443
mkdir -p "$SHOP_DIR"

cmake --preset demo -DVELMORA_BUILD_TESTS=OFF >/dev/null
cmake --build --preset demo --target velmora-manager velmora-fake-shop

"$BUILD/tools/fake_shop/velmora-fake-shop" --port "$PORT" --data-dir "$SHOP_DIR" &
SHOP_PID=$!
trap 'kill $SHOP_PID 2>/dev/null || true' EXIT
for _ in $(seq 100); do [[ -f $SHOP_DIR/ready ]] && break; sleep 0.1; done

"$BUILD/velmora-manager" "$@"
