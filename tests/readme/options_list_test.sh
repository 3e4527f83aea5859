#!/usr/bin/env bash
# The README's list of long-only options names every long-only option of the
# program's help (kalvero -h, made from the option table), in its order, and
# no other. Usage: options_list_test.sh README KALVERO_BINARY
set -u
readme=$1
binary=$2

# The options each line of the README's fenced block starts with (a line may
# name two: "--begin=TIME, --end=TIME"); continuation lines name none.
listed=$(awk '
  /^Long-only options \(not in the usage text\):$/ {found = 1; next}
  found && /^```/ {if (inside) exit; inside = 1; next}
  inside' "$readme" |
  sed -nE 's/^   (--[^ ]+( --[^ ]+)*) .*/\1/p; s/^   (--[^ ]+, --[^ ]+) .*/\1/p' |
  tr ' ' '\n' | sed -E 's/[=,].*//' | grep -v '^$')
# The options of the help's lines after the usage text (which ends with its
# example and a blank line).
helped=$("$binary" -h | awk '/^    Example:$/ {example = 1} example && /^$/ {after = 1} after' |
  sed -nE 's/^      (--[a-z_-]+)[= ].*/\1/p')

[[ -n $helped ]] || { echo "kalvero -h lists no long-only option"; exit 1; }
[[ -n $listed ]] || { echo "no list of long-only options in $readme"; exit 1; }
if [[ $listed != "$helped" ]]; then
  echo "the README's long-only options differ from kalvero -h's (< README, > help):"
  diff <(echo "$listed") <(echo "$helped")
  exit 1
fi
echo "the README lists the $(wc -l <<<"$helped") long-only options of kalvero -h"
