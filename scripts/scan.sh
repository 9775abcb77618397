#!/usr/bin/env bash
# Builds Korvel and scans the given files and folders:
#   scripts/scan.sh paper.pdf figures/ -o report.html
set -euo pipefail
caller_dir=$PWD
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)"
if [ ! -x build/release/korvel ]; then
  echo "The korvel command line is not part of this build yet; everything else was built." >&2
  exit 2
fi
cd "$caller_dir"
exec "$root/build/release/korvel" scan "$@"
