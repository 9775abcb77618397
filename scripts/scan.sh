#!/usr/bin/env bash
# Builds the korvel command line and runs a scan.
#   scripts/scan.sh                                  scans a generated example folder
#   scripts/scan.sh paper.pdf figures/ -o report.html   scans your own files
# The exit status is korvel's (see README.md). Standard output carries only
# what korvel prints (the summary line or, with --json, the JSON); messages of
# the installation and the build go to standard error.
set -euo pipefail
caller_dir=$PWD
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
exec 3>&1 1>&2
scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j "$(nproc)" --target korvel korvel-example-figures
exec 1>&3 3>&-

if [ $# -gt 0 ]; then
  cd "$caller_dir"
  exec "$root/build/release/korvel" scan "$@"
fi

example=build/example
rm -rf "$example/figures"
build/release/korvel-example-figures "$example/figures" >/dev/null
echo "示例图像：$root/$example/figures（一个跨图复用的面板，一处图内复制）"
status=0
build/release/korvel scan "$example/figures" -o "$example/korvel-report.html" || status=$?
if [ "$status" -eq 0 ]; then
  echo "用浏览器打开报告：$root/$example/korvel-report.html"
fi
exit "$status"
