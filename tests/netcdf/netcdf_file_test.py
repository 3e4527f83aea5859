"""A NetCDF file read back with netCDF4 and xarray against the CSV of the same run.

Run by CTest: python3 netcdf_file_test.py KALVERO_BINARY. Every value and stamp
of each layout equals the CSV's (the calibrated doubles print as the CSV's
text with "%f"), the attributes are there, and ncdump reads the file.
"""

import csv
import datetime
import pathlib
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

try:
    import netCDF4
    import numpy
    import xarray
except ImportError as missing:
    print("skipped: %s (python3-netcdf4 and python3-xarray read the files back)" % missing)
    sys.exit(77)
if shutil.which("ncdump") is None:
    print("skipped: no ncdump (netcdf-bin)")
    sys.exit(77)

BINARY = sys.argv.pop(1) if __name__ == "__main__" else "kalvero"

CALIBRATION = (
    "RUDAKA power\n"
    "3A BATT VOLTAGE   0.0 0.02 0.0 V\n"
    "01 TEMP           0 0 0 0 0.5 -40.0 degC\n"
    "RUDAKB thermal\n"
    "05 PANEL +X       -60 0.004 0 degC\n"
    "06 PANEL +X       -61 0.004 0 degC\n"
)
CHANNELS = [0x3A, 0x01, 0x05, 0x06, 0x07, 0x3A]
START = 568000000


def wod_bytes(start, interval, channels, records):
    data = struct.pack("<iiHB", start, start + interval * len(records), interval, len(channels))
    data += bytes(channels)
    return data + b"".join(struct.pack("<%dH" % len(r), *r) for r in records)


def csv_table(path):
    """The CSV's header lines (units, channels, names) and its rows."""
    with open(path, newline="") as f:
        lines = list(csv.reader(f))
    return lines[3][1:], lines[4][1:], lines[5][1:], lines[6:]


class NetcdfFiles(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = pathlib.Path(tempfile.mkdtemp(prefix="kalvero-netcdf-"))
        (cls.dir / "RUDCOEFX").write_text(CALIBRATION)
        rng = numpy.random.default_rng(11)
        # A random walk, as telemetry runs: past several chunks and into a part of one.
        steps = rng.integers(-3, 4, size=(10500, len(CHANNELS)))
        walk = (numpy.cumsum(steps, axis=0) + 30000).clip(0, 65535).astype(int).tolist()
        (cls.dir / "long").write_bytes(wod_bytes(START, 1, CHANNELS, walk))
        (cls.dir / "d1").write_bytes(wod_bytes(START, 1, CHANNELS, walk[:5000]))
        (cls.dir / "d2").write_bytes(wod_bytes(START + 9000, 1, CHANNELS, walk[5000:]))
        (cls.dir / "L").write_text("3A 590 595 605 610 3\n")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def run_kalvero(self, args, stream=False):
        # A stream comes through a pipe: its length is known only at its end.
        given = (self.dir / "long").read_bytes() if stream else b""
        done = subprocess.run([BINARY, "-s", "RUDAKA", "-s", "RUDAKB"] + args, cwd=self.dir,
                              input=given, capture_output=True)
        done.stderr = done.stderr.decode()
        return done

    def check_layout(self, what, args, threads):
        stream = args[-1] == "-"
        plain = self.run_kalvero([threads, "-o", "plain.csv"] + args, stream)
        self.assertEqual(plain.returncode, 0, plain.stderr)
        made = self.run_kalvero([threads, "-o", "out.nc"] + args, stream)
        self.assertEqual(made.returncode, 0, made.stderr)
        self.assertEqual(made.stderr, plain.stderr)
        units, channels, names, rows = csv_table(self.dir / "plain.csv")
        with netCDF4.Dataset(self.dir / "out.nc") as f:
            f.set_auto_mask(False)
            self.assertEqual(len(f.dimensions["time"]), len(rows), what)
            # A time dimension without end where the length was not known ahead.
            growing = stream or "--every=60" in args or len(rows) == 0
            self.assertEqual(f.dimensions["time"].isunlimited(), growing, what)
            time = f.variables["time"]
            self.assertEqual(time.dtype, numpy.int64)
            self.assertEqual(time.units, "seconds since 1970-01-01 00:00:00")
            self.assertEqual((time.calendar, time.standard_name), ("standard", "time"))
            stamps = time[:]
            self.assertEqual(stamps.tolist(), [int(r[0]) for r in rows], what)
            variables = [v for v in f.variables.values() if v.name != "time"]
            self.assertEqual(len(variables), len(names), what)
            for c, variable in enumerate(variables):
                self.assertEqual(variable.long_name, names[c], what)
                self.assertEqual(variable.units, units[c], what)
                self.assertEqual(variable.channel, int(channels[c]), what)
                self.assertTrue(variable.name.isidentifier(), variable.name)
                for attribute in ("section", "coefficients"):
                    self.assertIn(attribute, variable.ncattrs(), what)
                values = variable[:]
                texts = [r[c + 1] for r in rows]
                if "--raw" in args:
                    self.assertEqual(values.dtype, numpy.uint16, what)
                    self.assertEqual([str(v) for v in values.tolist()], texts, what)
                    continue
                self.assertEqual(values.dtype, numpy.float64, what)
                printed = ["%f" % v if "." in t else "%d" % v for v, t in zip(values.tolist(), texts)]
                self.assertEqual(printed, texts, "%s: %s" % (what, variable.name))
            self.assertEqual(f.Conventions, "CF-1.8")
            self.assertTrue(f.history.startswith("Converted by KALVERO "))
            self.assertEqual(f.sections, "RUDAKA, RUDAKB")
            self.assertEqual(f.interval, 1)
            if rows:
                iso = lambda t: datetime.datetime.fromtimestamp(t, datetime.timezone.utc).strftime(
                    "%Y-%m-%dT%H:%M:%SZ")
                self.assertEqual(f.time_coverage_start, iso(int(rows[0][0])), what)
                self.assertEqual(f.time_coverage_end, iso(int(rows[-1][0])), what)
            if "--limits=L" in args:
                battery = f.variables["BATT_VOLTAGE"]
                self.assertEqual((battery.limit_red_low, battery.limit_yellow_low), (590, 595))
                self.assertEqual((battery.limit_yellow_high, battery.limit_red_high), (605, 610))
                self.assertEqual(battery.limit_persistence, 3)
                self.assertNotIn("valid_min", battery.ncattrs())
        header = subprocess.run(["ncdump", "-h", self.dir / "out.nc"], capture_output=True,
                                text=True)
        self.assertEqual(header.returncode, 0, header.stderr)
        frame = xarray.open_dataset(self.dir / "out.nc").to_dataframe()
        self.assertEqual(frame.shape, (len(rows), len(names)), what)

    def test_every_layout_reads_back_as_the_csv(self):
        layouts = {
            "plain": ["long"],
            "raw counts": ["--raw", "long"],
            "picked": ["--pick=1,5-6", "long"],
            "a window": ["--begin=568001000", "--end=568009000", "long"],
            "an empty window": ["--begin=1", "--end=2", "long"],
            "merged": ["--merge", "d2", "d1"],
            "samples": ["--every=60", "long"],
            "a stream": ["-"],
            "limits": ["--limits=L", "long"],
        }
        for what, args in layouts.items():
            for threads in ("--threads=1", "--threads=4"):
                with self.subTest(what=what, threads=threads):
                    self.check_layout(what, args, threads)

    def test_names_safe_and_unique(self):
        made = self.run_kalvero(["-o", "names.nc", "long"])
        self.assertEqual(made.returncode, 0, made.stderr)
        with netCDF4.Dataset(self.dir / "names.nc") as f:
            self.assertEqual(list(f.variables), ["time", "BATT_VOLTAGE", "TEMP", "PANEL__X",
                                                 "PANEL__X_2", "Unknown07", "BATT_VOLTAGE_2"])

    def test_source_names_each_merged_file_so_that_it_reads_back(self):
        # Only a name holding ", " (or starting with a double quote) is quoted.
        cases = {
            ("d1", "d2"): "d1, d2",
            ("d1", "x, y"): 'd1, "x, y"',
            ('"q', "d2"): '"""q", d2',
            ('r"s', "d2"): 'r"s, d2',
        }
        for names, source in cases.items():
            with self.subTest(names=names):
                for name, data in zip(names, ("d1", "d2")):
                    if name != data:
                        shutil.copyfile(self.dir / data, self.dir / name)
                made = self.run_kalvero(["--merge", "-o", "m.nc"] + list(names))
                self.assertEqual(made.returncode, 0, made.stderr)
                with netCDF4.Dataset(self.dir / "m.nc") as f:
                    self.assertEqual(f.source, source)
                    self.assertEqual(f.title, "KALVERO conversion of files " + source)
                    self.assertEqual(next(csv.reader([f.source], skipinitialspace=True)),
                                     list(names))
                made = self.run_kalvero(["--merge", "-o", "m.csv"] + list(names))
                self.assertEqual(made.returncode, 0, made.stderr)
                with open(self.dir / "m.csv", newline="") as f:
                    line = next(csv.reader(f))
                self.assertEqual(line, ["Converted from files %s by KALVERO 0.03" % source])

    def test_the_same_file_at_every_thread_count(self):
        sizes = set()
        for threads in ("--threads=1", "--threads=2", "--threads=7"):
            made = self.run_kalvero([threads, "-o", "t.nc", "long"])
            self.assertEqual(made.returncode, 0, made.stderr)
            with netCDF4.Dataset(self.dir / "t.nc") as f:
                sizes.add(tuple(v.chunking()[0] for v in f.variables.values()))
        self.assertEqual(len(sizes), 1, sizes)


if __name__ == "__main__":
    unittest.main()
