#!/usr/bin/env bash
# Builds everything and runs every test once, all through ctest: the C++ unit and integration
# tests, the window tests, the front end's unit tests (Vitest) and its browser tests (Chromium).
# Then the short run of the fuzz targets (fuzz/run.sh: a clang build of its own, about 20 s per
# target).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh

cmake --preset default -DVELMORA_BUILD_TESTS=ON >/dev/null
cmake --build --preset default

ctest --preset default

./fuzz/run.sh
