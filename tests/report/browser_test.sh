#!/usr/bin/env bash
# Opens a report of the shipped example in a real browser (headless
# Chromium): no script error, one drawn chart per column, and a screenshot.
# Exits 77 (skipped) where the browser or the chart library is missing.
# Usage: browser_test.sh KALVERO_BINARY EXAMPLES_DIR SCREENSHOT
set -u
binary=$(realpath "$1")
examples=$(realpath "$2")
screenshot=$3
browser=$(command -v chromium || command -v chromium-browser) || { echo "no chromium"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
cp "$examples/RUDCOEFX" "$examples/wd260601" .
# With limits, so that the charts draw their bands and the page lists events.
printf '10 7.15 7.3 8.0 8.05\n20 - - 35 38 3\n' >limits.txt
"$binary" -s EPS -s THERMAL -s ADCS --report=report.html --limits=limits.txt \
  --limits-report=events.csv wd260601 2>err
status=$?
if [[ $status != 3 ]]; then
  grep -q "chart library" err && { cat err; exit 77; }
  cat err
  exit 1
fi
run_browser() {
  HOME=$work timeout 120 "$browser" --headless --no-sandbox --disable-gpu --hide-scrollbars \
    --no-first-run --user-data-dir="$work/profile" "$@" "file://$work/report.html" 2>>browser.log
}
run_browser --virtual-time-budget=5000 --dump-dom >dom.html || { cat browser.log; exit 1; }
columns=$(grep -c '^<h3>' report.html)
drawn=$(grep -o 'data-drawn="yes"' dom.html | wc -l)
[[ $columns -gt 0 && $drawn == "$columns" ]] ||
  { echo "charts drawn: $drawn of $columns"; exit 1; }
if grep -q 'data-errors=' dom.html; then
  echo "script errors:"
  grep -o 'data-errors="[^"]*"' dom.html
  exit 1
fi
grep -q 'Uncaught' browser.log && { echo "console errors:"; grep Uncaught browser.log; exit 1; }
[[ $(grep -c '<tr><td>2026' dom.html) == $(grep -vc '^#' events.csv) ]] ||
  { echo "the page does not list every limit event"; exit 1; }
run_browser --virtual-time-budget=5000 --window-size=1280,1200 --screenshot="$work/shot.png" ||
  { cat browser.log; exit 1; }
[[ -s shot.png ]] || { echo "no screenshot"; exit 1; }
cp shot.png "$screenshot"
echo "report: $drawn charts drawn, no script error; screenshot in $screenshot"
