#!/usr/bin/env bash
# Opens a report of the shipped example in a real browser (headless
# Chromium): no script error, one drawn chart per column, and screenshots at
# 1500 and 700 px. The page in a frame 700, then 1400, then 700 px wide:
# charts as wide as the window, legends clear of the plots, value labels
# clear of the time labels, no sideways scrolling (report_check.js). Then a
# report whose every text from a file is markup or looks like it: shown as
# the text it is everywhere, run never, every chart drawn.
# Exits 77 (skipped) where the browser or the chart library is missing.
# Usage: browser_test.sh KALVERO_BINARY EXAMPLES_DIR SCREENSHOT
set -u
binary=$(realpath "$1")
examples=$(realpath "$2")
screenshot=$3
here=$(dirname "$(realpath "$0")")
browser=$(command -v chromium || command -v chromium-browser) || { echo "no chromium"; exit 77; }
# Chromium's sandbox refuses to start as root, and is wanted otherwise.
sandbox=()
[[ $(id -u) == 0 ]] && sandbox=(--no-sandbox)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
cp "$examples/RUDCOEFX" "$examples/wd260601" "$here/report_check.js" .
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
  HOME=$work timeout 120 "$browser" --headless "${sandbox[@]}" --disable-gpu --hide-scrollbars \
    --no-first-run --disable-background-networking --disable-component-update --disable-sync \
    --user-data-dir="$work/profile" "$@" "file://$work/$page" 2>>browser.log
}
# check_in_frame PAGE [SCRIPT]: PAGE with report_check.js (after SCRIPT,
# which may tell it the texts to expect), in a frame of each width in turn.
check_in_frame() {
  sed "s|^</body>\$|${2:-}<script src=\"report_check.js\"></script></body>|" "$1" >checked.html
  cat >frame.html <<'HTML'
<!DOCTYPE html>
<html><body style="margin:0">
<iframe id="frame" src="checked.html" style="border:0;width:700px;height:900px"></iframe>
<script>
// Each width's result, once the page has been checked at that width.
var widths = [700, 1400, 700], at = 0, results = [];
window.addEventListener('message', function (e) {
  var width = parseInt(e.data, 10);
  if (at >= widths.length || width !== widths[at]) return;
  results.push(e.data);
  document.body.dataset.results = results.join('|');
  at += 1;
  if (at < widths.length) {
    var frame = document.getElementById('frame');
    frame.style.width = widths[at] + 'px';
    frame.contentWindow.postMessage('resized', '*');
  }
});
</script>
</body></html>
HTML
  run_browser frame.html --window-size=1500,1000 --virtual-time-budget=20000 --dump-dom \
    >frame-dom.html || { cat browser.log; return 1; }
  local results
  results=$(grep -o 'data-results="[^"]*"' frame-dom.html | sed 's/^data-results="//; s/"$//')
  [[ $results == "700 ok|1400 ok|700 ok" ]] ||
    { echo "$1 in a frame of 700, 1400, 700 px:"
      sed 's/&quot;/"/g; s/&lt;/</g; s/&gt;/>/g; s/&nbsp;/ /g; s/&#39;/'"'"'/g; s/&amp;/\&/g;
        s/|/\n/g; s/; /\n  /g' <<<"$results"; return 1; }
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
check_in_frame report.html || exit 1
run_browser report.html --virtual-time-budget=5000 --window-size=1500,1100 \
  --screenshot="$work/shot.png" || { cat browser.log; exit 1; }
run_browser report.html --virtual-time-budget=5000 --window-size=700,1100 \
  --screenshot="$work/shot-700.png" || { cat browser.log; exit 1; }
[[ -s shot.png && -s shot-700.png ]] || { echo "no screenshot"; exit 1; }
cp shot.png "$screenshot"
cp shot-700.png "${screenshot%.png}-700.png"
echo "report: $drawn charts drawn, no script error, fits windows of 700 and 1400 px;" \
  "screenshots in $screenshot and ${screenshot%.png}-700.png"

# Markup, entities, comments and the names of JavaScript's own properties in
# the input's name, a section's name, the channels' names (14 characters
# each) and units, and so in the charts' labels and legends.
hostile='<img src=x onerror="document.body.dataset.hacked=1">'
section='<b>EPS</b>'
channels=(10 11 12 20 21 30 31)
names=('<svg/onload=a>' '"><img src=x>' '</script>' '&amp; &lt;' '__proto__' 'hasOwnProperty'
  'Time (UTC)')
units=('<i>V</i>' '</script>' '<!--' "&#39;\"'" '&' 'a  b' '<!-- x -->')
{
  echo "$section"
  for i in "${!channels[@]}"; do
    printf '%s %-14s 0.0 0.0005 0.0 %s\n' "${channels[i]}" "${names[i]}" "${units[i]}"
  done
} >RUDCOEFX
cp wd260601 "$hostile"
printf '10 7.15 7.3 8.0 8.05\n' >limits.txt
"$binary" -s "$section" --pick="$(IFS=,; echo "${channels[*]}")" --report=report.html \
  --limits=limits.txt --limits-report=events.csv "$hostile" 2>err
[[ $? == 3 ]] || { cat err; exit 1; }
run_browser report.html --virtual-time-budget=5000 --dump-dom >dom.html ||
  { cat browser.log; exit 1; }
drawn=$(grep -o 'data-drawn="yes"' dom.html | wc -l)
[[ $drawn == "${#channels[@]}" ]] ||
  { echo "hostile texts: charts drawn: $drawn of ${#channels[@]}"; exit 1; }
# (The chart library's own range handles are img elements, with a class.)
if grep -q -e 'data-hacked' -e 'data-errors=' -e '<svg' -e '<img src="x"' -e '<i>V' \
  -e '<b>EPS' dom.html; then
  echo "hostile texts became markup:"
  grep -o -e 'data-hacked[^ ]*' -e 'data-errors="[^"]*"' -e '<svg[^>]*>' -e '<img src="x"[^>]*>' \
    -e '<i>V' -e '<b>EPS' dom.html | sort | uniq -c
  exit 1
fi
# Shown as the text it is, exactly, in the title, the headings, the summary,
# the legends and the value axes.
lines() { printf '%s\n' "$@" | head -c -1 | base64 -w0; }
expected="<script>var report_expected = {input: atob('$(lines "$hostile")'), \
section: atob('$(lines "$section")'), names: atob('$(lines "${names[@]}")').split('\\\\n'), \
units: atob('$(lines "${units[@]}")').split('\\\\n')};</script>"
check_in_frame report.html "$expected" || exit 1
echo "hostile texts: shown as text, nothing run, every chart drawn"
