#!/usr/bin/env bash
# Checks that this build's `korvel scan` writes the same bytes as a baseline
# build's on the same inputs: the example figures folder the README's first
# scan uses (korvel-example-figures), scanned as it stands and with
# `--mode local --relaxed`, and a generated paper of multi-panel figures
# (korvel-example-paper). Each scan writes its HTML report and its `--json`
# output; the two programs' files are compared byte for byte and the check
# fails at the first file that differs, naming the byte offset (and the exit
# statuses when those differ).
#
#   KORVEL_BASELINE_CLI=/path/to/old/korvel cmake --build build/release --target korvel-output-check
#   tools/output_check.sh --baseline OLD --current NEW --figures FIGURES_TOOL --paper PAPER_TOOL
#       [--paper-figures N] [--work DIR]
#
# Both programs scan the very same input files (the report names their paths)
# from the same working folder, and each writes its report to the same path
# before it is moved aside, so nothing but the programs differs between the
# two runs. The command line's report and JSON hold no time stamp, so nothing
# is normalised: any differing byte fails the check.
set -euo pipefail

baseline=${KORVEL_BASELINE_CLI:-}
current=""
figures_tool=""
paper_tool=""
paper_figures=6
work=""

usage() {
  sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

while [ $# -gt 0 ]; do
  case $1 in
    --baseline) baseline=$2; shift 2 ;;
    --current) current=$2; shift 2 ;;
    --figures) figures_tool=$2; shift 2 ;;
    --paper) paper_tool=$2; shift 2 ;;
    --paper-figures) paper_figures=$2; shift 2 ;;
    --work) work=$2; shift 2 ;;
    -h|--help) usage ;;
    *) echo "output-check: unknown argument $1" >&2; usage ;;
  esac
done

for program in "$baseline" "$current" "$figures_tool" "$paper_tool"; do
  if [ -z "$program" ]; then
    echo "output-check: the baseline (KORVEL_BASELINE_CLI or --baseline), --current, --figures and --paper are all needed" >&2
    exit 2
  fi
  if [ ! -x "$program" ]; then
    echo "output-check: $program is not an executable file" >&2
    exit 2
  fi
done
baseline=$(realpath "$baseline")
current=$(realpath "$current")

if [ -z "$work" ]; then
  work=$(mktemp -d "${TMPDIR:-/tmp}/korvel-output-check.XXXXXX")
else
  mkdir -p "$work"
  # Only the check's own subfolders are replaced: a given folder may hold more.
  rm -rf "$work/inputs" "$work/baseline" "$work/current" "$work/scan"
fi
work=$(realpath "$work")

inputs=$work/inputs
mkdir -p "$inputs"
"$figures_tool" "$inputs/figures" >/dev/null
"$paper_tool" "$paper_figures" "$inputs/paper.pdf" >/dev/null

# name|input|options: one scan each program runs.
cases=(
  "figures|$inputs/figures|"
  "figures-local-relaxed|$inputs/figures|--mode local --relaxed"
  "paper|$inputs/paper.pdf|"
)

# scan SIDE PROGRAM: runs every case with PROGRAM, its outputs kept in $work/SIDE.
scan() {
  local side=$1 program=$2 entry name input options status
  mkdir -p "$work/$side" "$work/scan"
  for entry in "${cases[@]}"; do
    IFS='|' read -r name input options <<<"$entry"
    rm -rf "$work/scan"/*
    status=0
    # Word splitting of $options is wanted: it holds separate options.
    # shellcheck disable=SC2086
    (cd "$work/scan" && "$program" scan "$input" $options -o "$work/scan/report.html" --json \
      >"$work/scan/report.json" 2>"$work/scan/stderr.txt") || status=$?
    echo "$status" >"$work/$side/$name.status"
    mv "$work/scan/report.json" "$work/$side/$name.json"
    if [ -f "$work/scan/report.html" ]; then
      mv "$work/scan/report.html" "$work/$side/$name.html"
    fi
    mv "$work/scan/stderr.txt" "$work/$side/$name.stderr"
    echo "output-check: $side $name: exit status $status"
  done
}

scan baseline "$baseline"
scan current "$current"

for entry in "${cases[@]}"; do
  IFS='|' read -r name _ _ <<<"$entry"
  if ! cmp -s "$work/baseline/$name.status" "$work/current/$name.status"; then
    echo "output-check: FAIL: $name: exit status $(cat "$work/baseline/$name.status") (baseline)" \
      "against $(cat "$work/current/$name.status") (this build)" >&2
    exit 1
  fi
  if [ "$(cat "$work/current/$name.status")" != 0 ]; then
    echo "output-check: FAIL: $name: both scans exited with $(cat "$work/current/$name.status");" \
      "see $work/current/$name.stderr" >&2
    exit 1
  fi
  for extension in json html; do
    a=$work/baseline/$name.$extension
    b=$work/current/$name.$extension
    if ! difference=$(cmp "$a" "$b" 2>&1); then
      echo "output-check: FAIL: $name.$extension differs: $difference" >&2
      echo "output-check: baseline $a, this build $b" >&2
      exit 1
    fi
    echo "output-check: same bytes: $name.$extension ($(stat -c %s "$b") bytes)"
  done
done
echo "output-check: all outputs identical (work folder $work)"
