#!/bin/sh
# Draws docs/example.png from the example CSV with gnuplot (Debian: gnuplot-nox).
set -eu
cd "$(dirname "$0")/.."
gnuplot <<'GNUPLOT'
set terminal pngcairo size 1000,720 font "DejaVu Sans,10"
set output "docs/example.png"
set datafile separator comma
csv = "examples/wd260601.csv"
# Line 2 holds the start time; the rows start on line 7.
t0 = 1780272000
set multiplot layout 3,1 title "Example WOD file wd260601, converted by kalvero"
set grid
set key outside right
set xrange [0:12]
set format x ""
set ylabel "V"
plot csv skip 6 using (($1 - t0) / 3600):2 with lines lw 2 title "BATT VOLTAGE"
set ylabel "mA"
plot csv skip 6 using (($1 - t0) / 3600):3 with lines lw 2 title "BATT CURRENT", \
     csv skip 6 using (($1 - t0) / 3600):4 with lines lw 2 title "SOLAR CURRENT"
set format x "%g"
set xlabel "hours since Mon Jun 01 00:00:00 2026 UTC"
set ylabel "degC"
plot csv skip 6 using (($1 - t0) / 3600):5 with lines lw 2 title "PANEL TEMP +X", \
     csv skip 6 using (($1 - t0) / 3600):6 with lines lw 2 title "BATT TEMP"
unset multiplot
GNUPLOT
