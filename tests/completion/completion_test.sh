#!/usr/bin/env bash
# Calls the completion function as bash does on Tab, for a table of command
# lines, and compares the candidates. Usage: completion_test.sh COMPLETION_FILE
set -u
completion=$(realpath "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work" || exit 1
export HOME=$work/home
mkdir -p "$HOME" dir
printf 'EPS power\n10 BATT VOLTAGE   0.0 0.0005 0.0 V\nTHERMAL\n20 PANEL TEMP     1 2 3 C\n' >RUDCOEFX
printf 'ALPHA\n01 ONE            1 2 3 V\n\nBETA\n02 TWO            0 0 0 1 2 3 V\nNOTES\nGAMMA\n03 X              1 2 3 V\n' >other.cal
printf 'HOMESEC\n01 ONE            1 2 3 V\n' >"$HOME/my.cal"
printf 'BEEF power and data bus\n01 ONE            1 2 3 V\nC0DE\n02 TWO            0 0 0 1 2 3 V\n' >hex.cal
: >wd260601
: >wd260602
: >-odd
# shellcheck source=/dev/null
source "$completion"

# Splits the line up to the cursor into COMP_WORDS as bash does with the
# default COMP_WORDBREAKS ("=" is a word of its own), then calls _kalvero.
candidates() {
  local line=$1
  COMP_LINE=$line
  COMP_POINT=${#line}
  read -ra COMP_WORDS <<<"${line//=/ = }"
  [[ $line == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _kalvero kalvero "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD - 1]:-}"
  printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' ' | sed 's/ $//'
}

failures=0
while IFS='|' read -r line expected; do
  [[ -z $line || $line == '#'* ]] && continue
  got=$(candidates "$line")
  if [[ $got != "$expected" ]]; then
    printf 'FAIL: [%s]\n  expected: [%s]\n  got:      [%s]\n' "$line" "$expected" "$got"
    failures=$((failures + 1))
  fi
done <<'TABLE'
# command line up to the cursor|candidates, sorted
kalvero -s |EPS THERMAL
kalvero -s E|EPS
kalvero --sub |EPS THERMAL
kalvero --subsystem=|EPS THERMAL
kalvero --sub=T|THERMAL
kalvero -sE|-sEPS
kalvero -c other.cal -s |ALPHA BETA
kalvero -cother.cal -s |ALPHA BETA
kalvero --coefficient_file other.cal -s |ALPHA BETA
kalvero --coefficient_file=other.cal -s |ALPHA BETA
kalvero --coef other.cal -s |ALPHA BETA
kalvero --coef=other.cal --sub |ALPHA BETA
kalvero --coef=other.cal --sub=B|BETA
kalvero -c ~/my.cal -s |HOMESEC
kalvero --coef=~/my.cal -s |HOMESEC
kalvero -l -c other.cal wd260601 -o x.csv -s A|ALPHA
kalvero -c hex.cal -s |BEEF C0DE
kalvero -c missing.cal -s |
kalvero -c dir -s |
kalvero --li|--limits-report= --limits= --lint
kalvero --th|--threads=
kalvero --threads=|1 2 4 8
kalvero --threads |1 2 4 8
kalvero --threads 2 -s |EPS THERMAL
kalvero --c|--check_length --coefficient_file --compress-level= --csv-header=
kalvero --f|--follow --format=
kalvero --fol|--follow
kalvero --format=|csv csv.gz csv.zst netcdf
kalvero --format=csv.|csv.gz csv.zst
kalvero --compress-level |
kalvero --cs|--csv-header=
kalvero --csv-header=|block names none
kalvero --csv-header |block names none
kalvero --csv-header=n|names none
kalvero --delimiter=|, ; tab
kalvero --d t|tab
kalvero --i|--idle= --iso-time
kalvero --r|--raw --report=
kalvero --p|--pick= --poll= --progress
kalvero --st|--stale= --states=
kalvero --u|--until=
kalvero --pr|--progress
kalvero --pick |
kalvero --pick 3A -s |EPS THERMAL
kalvero --begin 2026-06-01T00:00:00 -s |EPS THERMAL
kalvero --e|--end= --every=
kalvero --su |EPS THERMAL
kalvero --e 5 -s |EPS THERMAL
kalvero --ev 60 -s |EPS THERMAL
kalvero -c oth|other.cal
kalvero --coef oth|other.cal
kalvero --coef=oth|other.cal
kalvero -coth|-cother.cal
kalvero --output=wd|wd260601 wd260602
kalvero -s EPS wd|wd260601 wd260602
kalvero -s EPS -- -|-odd
kalvero -s EPS -- -s |-odd RUDCOEFX dir hex.cal home other.cal wd260601 wd260602
TABLE
if ((failures > 0)); then
  echo "$failures completion case(s) failed"
  exit 1
fi
echo "all completion cases passed"
