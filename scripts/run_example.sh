#!/usr/bin/env bash
# Sets up the machine, builds the project and runs the main job: the twin
# model command on the sample product in examples/ (a dump, a diff against a
# competitor, and a write of results into a scratch copy).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --parallel "$(nproc)" --target twin_model_cli

twin=build/tools/twin_model/twin_model
sample=examples/sedan/sedan.usda

echo "== twin_model $sample"
"$twin" "$sample"

echo "== twin_model $sample --diff <competitor>"
"$twin" "$sample" --diff Competitor_A

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cp -r examples/sedan "$scratch/"
echo "== twin_model <copy> --write 0.29 0.05 0.01"
"$twin" "$scratch/sedan/sedan.usda" --write 0.29 0.05 0.01
