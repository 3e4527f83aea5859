#!/usr/bin/env bash
# Runs one recipe of the README as it stands, twice, from the root of a fresh
# copy of the checkout in which only the quick start has been done (the
# program at build/default/kalvero, the Python module in build/default/python),
# and checks what it did. Exits 77 (skipped) where the recipe's tool is missing.
# Usage: recipe_test.sh NAME README KALVERO_BINARY SOURCE_DIR [PYTHON_MODULE_DIR]
set -u
name=$1
readme=$(realpath "$2")
binary=$(realpath "$3")
source=$(realpath "$4")
module=${5:+$(realpath "$5")}

# The fenced block right after the line "<!-- recipe: NAME -->".
recipe_named() {
  awk -v marker="<!-- recipe: $1 -->" '
    $0 == marker {found = 1; next}
    found && /^```/ {if (inside) exit; inside = 1; next}
    inside {print}' "$readme"
}
recipe=$(recipe_named "$name")
if [[ -z $recipe ]]; then
  echo "no recipe named $name in $readme"
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
repo=$work/repo
mkdir -p "$repo" "$work/bin" "$work/home/.parallel"
# The files of the checkout as they stand (tracked, and new ones not ignored).
if git -C "$source" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$source" ls-files -z --cached --others --exclude-standard |
    tar -C "$source" --null -T - -cf - 2>/dev/null | tar -C "$repo" -xf -
else
  (cd "$source" && tar --exclude=./build -cf - .) | tar -C "$repo" -xf -
fi
cp "$readme" "$repo/README.md"
# What the quick start's build leaves.
mkdir -p "$repo/build/default"
ln -s "$binary" "$repo/build/default/kalvero"
[[ -n $module ]] && ln -s "$module" "$repo/build/default/python"
export PATH=$work/bin:$PATH HOME=$work/home
# The recipes run in the environment the quick start sets up, and no other:
# a module search path of the caller's is not theirs.
unset NODE_PATH
touch "$work/home/.parallel/will-cite" # GNU parallel's notice, once per user
cd "$repo" || exit 1
examples=$repo/examples

fail() {
  echo "recipe $name: $*"
  echo "--- recipe:"
  printf '%s\n' "$recipe"
  echo "--- standard output:"
  cat "$work/out" 2>/dev/null
  echo "--- standard error:"
  cat "$work/err" 2>/dev/null
  exit 1
}
need() {
  command -v "$1" >/dev/null 2>&1 || { echo "$1 is not installed"; exit 77; }
}
run_sh() {
  bash -c "$recipe" >"$work/out" 2>"$work/err"
}
# Twice: a recipe may be run again, and must then give the same.
run_twice() {
  run_sh || fail "exit status $?"
  run_sh || fail "exit status $? when run again"
}
# The CSV of archive/FILE is the shipped one but for the file name in line 1.
check_archive_csv() {
  [[ -f archive/$1.csv ]] || fail "archive/$1.csv was not written"
  diff <(tail -n +2 "archive/$1.csv") <(tail -n +2 examples/wd260601.csv) >/dev/null ||
    fail "archive/$1.csv differs from the shipped conversion"
}
check_only_wod_files_converted() {
  check_archive_csv wd260601
  check_archive_csv wd260602
  local stray
  stray=$(ls archive | grep -Ev '^(wd26060[12](\.csv)?|README|wd260601\.csv\.old)$')
  [[ -z $stray ]] || fail "converted files that are not WOD files: $stray"
}
# The Python recipes call Debian's interpreter by its path, as pasted: it
# must have pandas.
need_debian_python() {
  /usr/bin/python3 -c 'import pandas' 2>/dev/null || { echo "/usr/bin/python3 has no pandas"; exit 77; }
}
# DuckDB's engine, installed as the quick start installs it (npm install -g):
# the recipes themselves say where Node.js finds it.
need_duckdb() {
  need node
  need npm
  (NODE_PATH=$(npm root -g 2>/dev/null) node -e 'require("@duckdb/node-api")' 2>/dev/null) ||
    { echo "@duckdb/node-api is not installed (npm install -g @duckdb/node-api)"; exit 77; }
}
# A picture gnuplot wrote: a PNG file.
check_picture() {
  [[ -s $1 && $(head -c 8 "$1" | od -An -tx1 | tr -d ' \n') == 89504e470d0a1a0a ]] ||
    fail "$1 is not a PNG picture"
}
make_archive() {
  bash -c "$(recipe_named archive)" || fail "the archive recipe failed"
  printf 'notes on the archive\n' >archive/README
  printf 'a CSV of an earlier run\n' >archive/wd260601.csv.old
}
# What the clients must find in the example: its largest BATT VOLTAGE (the
# first column after the time stamp) and its number of rows.
example_max() { tail -n +7 "$source/examples/wd260601.csv" | cut -d, -f2 | sort -g | tail -1; }
example_rows() { echo $(($(wc -l <"$source/examples/wd260601.csv") - 6)); }
# A stray file whose name looks like a WOD file's: -l must reject it.
add_bad_file() {
  printf 'not telemetry at all, but long enough to hold a header\n' >archive/wd999999
}

case $name in
  convert)
    run_twice
    cmp -s examples/wd260601.csv "$source/examples/wd260601.csv" ||
      fail "examples/wd260601.csv differs from the committed copy"
    [[ $(cat "$work/err") == $'Channel 21 redefined.\nUncalibrated channel 7F' ]] ||
      fail "unexpected warnings"
    ;;
  lint)
    for run in 1 2; do
      (bash -c "$recipe") >"$work/out" 2>"$work/err"
      status=$?
      [[ $status == 1 ]] || fail "exit status $status, expected 1 (the example has findings)"
    done
    # The first lines the README shows are the ones printed.
    shown=$(awk '/<!-- recipe: lint -->/ {f = 1} f && /^```$/ {n++; next} f && n == 2 && !/^\.\.\.$/ {print} n == 3 {exit}' "$readme")
    while IFS= read -r line; do
      grep -qxF -- "$line" "$work/out" || fail "the README shows a line not printed: $line"
    done <<<"$shown"
    ;;
  pandas)
    need_debian_python
    run_twice
    max=$(example_max)
    [[ $(cat "$work/out") == "$(printf '%g' "$max") V 16" ]] || fail "unexpected output"
    ;;
  r)
    need Rscript
    run_twice
    max=$(example_max)
    [[ $(cat "$work/out") == "$(printf '%g' "$max") V " ]] || fail "unexpected output"
    ;;
  sqlite)
    need sqlite3
    run_twice
    max=$(example_max)
    rows=$(example_rows)
    [[ $(cat "$work/out") == "$(printf '%g' "$max")|real|$rows" ]] || fail "unexpected output"
    ;;
  miller)
    need mlr
    run_twice
    grep -q 'BATT VOLTAGE_max' "$work/out" || fail "no statistics printed"
    ;;
  gnuplot)
    need gnuplot
    # No display: the picture is a file, whatever terminal gnuplot would choose.
    DISPLAY= run_twice
    [[ ! -s $work/err ]] || fail "gnuplot complained"
    check_picture battery.png
    ;;
  loop | xargs | parallel | parallel-hosts)
    [[ $name == parallel* ]] && need parallel
    if [[ $name == parallel-hosts ]]; then
      # The test has no other machines: GNU parallel's local login only, and
      # kalvero installed on it, as the recipe asks.
      recipe=$(sed 's/^hosts=.*/hosts=:/' <<<"$recipe")
      ln -s "$binary" "$work/bin/kalvero"
    fi
    make_archive
    run_twice
    check_only_wod_files_converted
    if [[ $name == parallel* ]]; then
      # Every warning carries the name of its file.
      grep -v '^parallel: Warning: --transferfile ignored' "$work/err" |
        grep -qvE $'^archive/wd26060[12]\t' && fail "a warning without its file name"
      grep -qE $'^archive/wd260601\tChannel 21 redefined\\.$' "$work/err" ||
        fail "no tagged warning"
      [[ $(wc -l <convert.log) == 3 ]] || fail "the job log does not hold both files"
    fi
    add_bad_file
    run_sh && fail "exit status 0 with a bad file in the archive"
    grep -q 'does not appear to be a WOD file' "$work/err" || fail "the bad file was not reported"
    [[ ! -s archive/wd999999.csv ]] || fail "the bad file was converted"
    ;;
  names)
    need Rscript
    need mlr
    need_debian_python
    run_twice
    max=$(example_max)
    [[ $(sed -n 1p "$work/out") == "$(printf '%g' "$max") float64" ]] || fail "pandas: unexpected output"
    [[ $(sed -n 2p "$work/out") == "$(printf '%g' "$max") " ]] || fail "R: unexpected output"
    [[ $(sed -n 3,4p "$work/out" | tr '\n' ' ') == "BATT VOLTAGE_max $(printf '%g' "$max") " ]] ||
      fail "miller: unexpected output"
    ;;
  names-sqlite)
    need sqlite3
    run_twice
    max=$(example_max)
    rows=$(example_rows)
    [[ $(cat "$work/out") == "$(printf '%g' "$max")|$rows" ]] || fail "unexpected output"
    ;;
  duckdb)
    need_duckdb
    run_twice
    max=$(example_max)
    [[ $(cat "$work/out") == "$(printf '%g' "$max") DOUBLE" ]] || fail "unexpected output"
    ;;
  iso-pandas)
    need_debian_python
    run_twice
    [[ $(cat "$work/out") == "datetime64[ns, UTC] 2026-06-01 00:00:00+00:00" ]] || fail "unexpected output"
    ;;
  iso-gnuplot)
    need gnuplot
    DISPLAY= run_twice
    [[ $(cat "$work/err") == $'Channel 21 redefined.\nUncalibrated channel 7F' ]] ||
      fail "gnuplot complained"
    check_picture iso.png
    ;;
  append)
    run_twice
    make_archive
    rows=$(example_rows)
    [[ $(wc -l <all.csv) == $((1 + 2 * rows)) ]] || fail "all.csv does not hold one names line and both files' rows"
    [[ $(head -1 all.csv) == "$(sed -n 6p examples/wd260601.csv)" ]] || fail "all.csv does not start with the names"
    diff <(tail -n +2 all.csv) <(tail -n +7 examples/wd260601.csv; tail -n +7 examples/wd260601.csv) >/dev/null ||
      fail "the rows differ from the shipped conversion's"
    add_bad_file
    run_sh && fail "exit status 0 with a bad file in the archive"
    grep -q 'does not appear to be a WOD file' "$work/err" || fail "the bad file was not reported"
    ;;
  archive)
    run_twice
    cmp -s archive/wd260602 examples/wd260601 || fail "the archive does not hold the example"
    ;;
  python)
    [[ -n $module ]] || { echo "the Python module is not built"; exit 77; }
    need_debian_python
    run_twice
    [[ $(sed -n 1p "$work/out") == "720 records; 8.1 V" ]] || fail "unexpected output"
    [[ $(cat "$work/err") == *"ConversionWarning: Channel 21 redefined."* ]] ||
      fail "the redefinition was not warned of"
    ;;
  limits)
    run_twice
    [[ $(tail -1 "$work/out") == "status 3" ]] || fail "not status 3 on a red value"
    grep -q '^1780272720,16,"BATT VOLTAGE",8.063500,"V",RED_HIGH,8.05$' events.csv ||
      fail "no red event of BATT VOLTAGE"
    [[ $(grep -c '^# ' events.csv) == 2 ]] || fail "not a line per limited channel"
    ;;
  follow)
    run_twice
    [[ $(tail -1 "$work/out") == "status 3" ]] || fail "not status 3 on a red value"
    grep -q '^1780272720,16,"BATT VOLTAGE",8.063500,"V",RED_HIGH,8.05$' "$work/err" ||
      fail "no red event of BATT VOLTAGE"
    [[ $(grep -c '^# 10 BATT VOLTAGE' "$work/err") == 1 ]] || fail "no tally of BATT VOLTAGE"
    ;;
  events)
    need_debian_python
    need_duckdb
    run_twice
    [[ $(sed -n 1p "$work/out") == "92 16 float64" ]] || fail "pandas: unexpected output"
    [[ $(sed -n 2p "$work/out") == "92 39.328 DOUBLE" ]] || fail "DuckDB: unexpected output"
    ;;
  xarray)
    [[ -n $module ]] || { echo "the Python module is not built"; exit 77; }
    need_debian_python
    /usr/bin/python3 -c 'import xarray, netCDF4' 2>/dev/null || { echo "python3-xarray and python3-netcdf4 are not installed"; exit 77; }
    run_twice
    [[ $(cat "$work/out") == $'720 V 8.1\nTrue' ]] || fail "unexpected output"
    ;;
  ncdump)
    need ncdump
    run_twice
    [[ $(cat "$work/out") == $'\tdouble BATT_VOLTAGE(time) ;\n\t\tBATT_VOLTAGE:units = "V" ;\n\t\t:time_coverage_start = "2026-06-01T00:00:00Z" ;\n\t\t:time_coverage_end = "2026-06-01T11:59:00Z" ;' ]] ||
      fail "unexpected output"
    ;;
  zst-pandas)
    need_debian_python
    /usr/bin/python3 -c 'import zstandard' 2>/dev/null || { echo "python3-zstandard is not installed"; exit 77; }
    run_twice
    [[ $(cat "$work/out") == "720 8.1" ]] || fail "unexpected output"
    ;;
  zst-duckdb)
    need_duckdb
    run_twice
    [[ $(cat "$work/out") == "720 8.1" ]] || fail "unexpected output"
    ;;
  states)
    need_debian_python
    run_twice
    [[ $(cat "$work/out") == "{'ECLIPSE': 367, 'SUNLIT': 248, 'DIM': 105}" ]] ||
      fail "unexpected output"
    [[ $(sed -n 6p states.csv) == '"Timestamp","SUN SENSOR","SUN SENSOR state"' ]] ||
      fail "no label column after the numbers"
    ;;
  states-summary)
    need_debian_python
    run_twice
    [[ $(cat "$work/out") == "{'records': 367, 'seconds': 22020, 'changes': 8}" ]] ||
      fail "unexpected output"
    ;;
  states-forbidden)
    run_twice
    [[ $(tail -1 "$work/out") == "status 3" ]] || fail "not status 3 on a red state"
    [[ $(tail -n +7 hourly.csv | cut -d, -f5 | sort | uniq -c | tr -s ' ') == $' 6 ECLIPSE\n 6 LIT' ]] ||
      fail "not the state held longest in each hour"
    ;;
  summary)
    need_debian_python
    run_twice
    [[ $(cat "$work/out") == "{'min': 7.1, 'max': 8.1, 'mean': 7.61981, 'std': 0.353}" ]] ||
      fail "unexpected output"
    ;;
  samples)
    need gnuplot
    DISPLAY= run_twice
    [[ $(cat "$work/err") == $'Channel 21 redefined.' ]] || fail "gnuplot complained"
    [[ $(tail -n +7 samples.csv | wc -l) == 48 ]] || fail "not 48 quarters of an hour"
    check_picture samples.png
    ;;
  report)
    [[ -r /usr/share/javascript/dygraphs/dygraph.min.js ]] || { echo "libjs-dygraphs is not installed"; exit 77; }
    run_twice
    grep -q '<h3>10 BATT VOLTAGE</h3>' report.html || fail "no chart of BATT VOLTAGE"
    [[ $(grep -c '<h3>' report.html) == 8 ]] || fail "not one chart per column"
    ;;
  merge)
    run_twice
    [[ $(head -1 day.csv) == '"Converted from files examples/dumps/wd260601a, examples/dumps/wd260601b, examples/dumps/wd260601c by KALVERO 0.03"' ]] ||
      fail "line 1 does not name the dumps in time order"
    diff <(tail -n +2 day.csv) <(tail -n +2 examples/wd260601.csv) >/dev/null ||
      fail "the merged day differs from the shipped conversion"
    [[ $(cat "$work/err") == $'Channel 21 redefined.\nUncalibrated channel 7F' ]] ||
      fail "unexpected warnings"
    ;;
  dask)
    [[ -n $module ]] || { echo "the Python module is not built"; exit 77; }
    need_debian_python
    /usr/bin/python3 -c 'import dask.dataframe, distributed' 2>/dev/null ||
      { echo "dask and distributed are not installed"; exit 77; }
    run_twice
    [[ $(tail -1 "$work/out") == "3 partitions; 12 hours; 7.835 V" ]] || fail "unexpected output"
    ;;
  csvkit)
    need csvstat
    run_twice
    max=$(example_max)
    [[ $(cat "$work/out") == "$(printf '%g' "$max")" ]] || fail "unexpected output"
    ;;
  *)
    echo "no check for recipe $name"
    exit 1
    ;;
esac
echo "recipe $name: ok"
