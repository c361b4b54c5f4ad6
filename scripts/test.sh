#!/usr/bin/env bash
# Builds everything and runs every test: the C++ unit and integration tests (ctest), the front
# end's unit tests (vitest) and its end-to-end browser tests.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

cmake --preset default -DVELMORA_BUILD_TESTS=ON >/dev/null
cmake --build --preset default

if [[ -f ui/package.json ]]; then
  npm test --prefix ui
fi

ctest --preset default
