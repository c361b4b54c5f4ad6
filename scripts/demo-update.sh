#!/usr/bin/env bash
# Makes the running demo shop (scripts/run-demo.sh) offer an update of the manager: version 0.2.42,
# or the version given, signed with the demo build's own update key. The update is a stand-in, not
# a newer build: installed by the manager, it takes the place of the demo's copy of the program,
# starts in its place, says what happened and ends the demo.
#
#   ./scripts/demo-update.sh [VERSION]      offer VERSION (default 0.2.42)
#   ./scripts/demo-update.sh --withdraw     offer nothing newer again: the feed names the demo's
#                                           own version, as when the demo starts
set -euo pipefail
cd "$(dirname "$0")/.."

BUILD=$PWD/build/demo
SHOP_DIR=$BUILD/demo-shop
KEY=$BUILD/update-test-key/test.key
OUT=$BUILD/demo-update
[[ -f $SHOP_DIR/ready ]] || { echo "demo-update: the demo shop is not running; start ./scripts/run-demo.sh first" >&2; exit 1; }
ORIGIN=$(cat "$SHOP_DIR/ready")
control() {
  curl -fsS --cacert "$SHOP_DIR/ca.pem" -X POST -H 'Content-Type: application/json' \
    "$ORIGIN/_control/$1" --data-binary @-
}

if [[ ${1:-} == --withdraw ]]; then
  control update-feed/current </dev/null >/dev/null
  echo "The demo shop offers no newer manager now."
  exit 0
fi

VERSION=${1:-0.2.42}
[[ $VERSION =~ ^[0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "demo-update: $VERSION is not a version like 0.2.42" >&2; exit 2; }
[[ -f $KEY ]] || { echo "demo-update: the demo build has no update key of its own; run ./scripts/run-demo.sh again" >&2; exit 1; }
mkdir -p "$OUT"
ARTIFACT=$OUT/velmora-manager-$VERSION
cat > "$ARTIFACT" <<STANDIN
#!/bin/sh
# The demo's stand-in for Velmora Manager $VERSION.
echo "Velmora Manager $VERSION (the demo's stand-in update) was verified, installed and started in place of the demo's program."
echo "The demo has no newer build to run: start it again with ./scripts/run-demo.sh."
exit 0
STANDIN
chmod 0755 "$ARTIFACT"
rm -f "$ARTIFACT.minisig"
minisign -S -s "$KEY" -m "$ARTIFACT" -t "version:$VERSION" >/dev/null
SIGNATURE=$(base64 -w0 "$ARTIFACT.minisig")

ANSWER=$(printf '{"name":"velmora-manager-%s","base64":"%s","require_bearer":false}' \
  "$VERSION" "$(base64 -w0 "$ARTIFACT")" | control downloads)
URL=$(sed -n 's/.*"url":"\([^"]*\)".*/\1/p' <<<"$ANSWER")
[[ -n $URL ]] || { echo "demo-update: the demo shop did not take the update: $ANSWER" >&2; exit 1; }
printf '{"document":{"version":"%s","notes":"The demo shop'\''s stand-in update.","pub_date":"%s","platforms":{"linux-x86_64":{"url":"%s","signature":"%s"}}}}' \
  "$VERSION" "$(date -u +%Y-%m-%dT%H:%M:%SZ)" "$URL" "$SIGNATURE" | control update-feed >/dev/null
echo "The demo shop offers Velmora Manager $VERSION. In the manager: Settings, then \"Check for updates\"."
