#!/usr/bin/env bash
# Opens a report of the shipped example in a real browser (headless
# Chromium): no script error, one drawn chart per column, and a screenshot.
# Then a report whose every text from a file is markup: shown as text, run
# never, every chart drawn.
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
# run_browser PAGE OPTIONS...
run_browser() {
  local page=$1
  shift
  HOME=$work timeout 120 "$browser" --headless --no-sandbox --disable-gpu --hide-scrollbars \
    --no-first-run --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$work/profile" "$@" "file://$work/$page" 2>>browser.log
}
run_browser report.html --virtual-time-budget=5000 --dump-dom >dom.html ||
  { cat browser.log; exit 1; }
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
[[ $(grep -c '<tr><td>2026' dom.html) == $(($(grep -vc '^#' events.csv) - 1)) ]] ||
  { echo "the page does not list every limit event"; exit 1; }
# It reads from the top: the summary (with the records in yellow and red), the
# charts, the events.
[[ $(grep -o '<h2>[^<]*</h2>' dom.html | tr -d '\n') == \
  "<h2>Summary</h2><h2>Charts</h2><h2>Limit events</h2>" ]] ||
  { echo "the page is not in the order summary, charts, events"; exit 1; }
grep -q '<th>max_count</th><th>yellow</th><th>red</th>' dom.html ||
  { echo "the summary has no yellow and red columns"; exit 1; }
# Zooming one chart shows every chart the same time range.
sed 's|</body>|<script>charts[2].updateOptions({dateWindow: [times[100], times[300]]});\
document.body.dataset.ranges = charts.map(function (c) { return c.xAxisRange().join(","); })\
.join(" ");</script></body>|' report.html >zoomed.html
run_browser zoomed.html --virtual-time-budget=5000 --dump-dom >zoomed-dom.html ||
  { cat browser.log; exit 1; }
ranges=$(grep -o 'data-ranges="[^"]*"' zoomed-dom.html | sed 's/data-ranges="//; s/"$//')
[[ $(tr ' ' '\n' <<<"$ranges" | sort -u | wc -l) == 1 && $(wc -w <<<"$ranges") == "$columns" &&
  $ranges != *NaN* ]] || { echo "zooming one chart leaves the others: $ranges"; exit 1; }
run_browser report.html --virtual-time-budget=5000 --window-size=1440,1100 \
  --screenshot="$work/shot.png" || { cat browser.log; exit 1; }
[[ -s shot.png ]] || { echo "no screenshot"; exit 1; }
cp shot.png "$screenshot"
echo "report: $drawn charts drawn, no script error; screenshot in $screenshot"

# Markup in the input's name, a section's name, the channels' names and
# units (14 characters each), and so in the charts' labels and legends.
hostile='<img src=x onerror="document.body.dataset.hacked=1">'
cat >RUDCOEFX <<'CAL'
<b>EPS</b>
10 <svg/onload=a> 0.0 0.0005 0.0 <i>V</i>
11 "><img src=x>  0.0 0.5 0.0 </script>
CAL
cp wd260601 "$hostile"
printf '10 7.15 7.3 8.0 8.05\n' >limits.txt
"$binary" -s '<b>EPS</b>' --pick=10,11 --report=report.html --limits=limits.txt \
  --limits-report=events.csv "$hostile" 2>err
[[ $? == 3 ]] || { cat err; exit 1; }
run_browser report.html --virtual-time-budget=5000 --dump-dom >dom.html ||
  { cat browser.log; exit 1; }
drawn=$(grep -o 'data-drawn="yes"' dom.html | wc -l)
[[ $drawn == 2 ]] || { echo "hostile texts: charts drawn: $drawn of 2"; exit 1; }
# (The chart library's own range handles are img elements, with a class.)
if grep -q -e 'data-hacked' -e 'data-errors=' -e '<svg' -e '<img src="x"' -e '<i>V' \
  -e '<b>EPS' dom.html; then
  echo "hostile texts became markup:"
  grep -o -e 'data-hacked[^ ]*' -e 'data-errors="[^"]*"' -e '<svg[^>]*>' -e '<img src="x"[^>]*>' \
    -e '<i>V' -e '<b>EPS' dom.html | sort | uniq -c
  exit 1
fi
# Shown as the text it is: in the title, the tables and the charts' labels.
grep -q '&lt;svg/onload=a&gt;' dom.html || { echo "a name is not shown as text"; exit 1; }
grep -q '&lt;i&gt;V&lt;/i&gt;' dom.html || { echo "units are not shown as text"; exit 1; }
echo "hostile texts: shown as text, nothing run, every chart drawn"
