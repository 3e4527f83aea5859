#!/bin/sh
# Fails on any warning from groff or mandoc; exits 77 (skipped) where one is missing.
page=$1
command -v groff >/dev/null 2>&1 && command -v mandoc >/dev/null 2>&1 || exit 77
groff_out=$(groff -man -ww -z -t "$page" 2>&1)
mandoc_out=$(mandoc -T lint -W warning "$page" 2>&1)
[ -z "$groff_out$mandoc_out" ] && exit 0
printf '%s\n%s\n' "$groff_out" "$mandoc_out"
exit 1
