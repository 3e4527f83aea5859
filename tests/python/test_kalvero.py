"""kalvero.read against the command line's CSV, and its errors and warnings.

Run by CTest with the interpreter the build found: python3 test_kalvero.py
KALVERO_BINARY EXAMPLES_DIR, with the module on PYTHONPATH.
"""

import csv
import datetime
import errno
import os
import pathlib
import pickle
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import tracemalloc
import unittest
import warnings

import numpy

import kalvero
import kalvero.dask

# A dask worker process runs this file again under another name, without them.
if __name__ == "__main__":
    BINARY = sys.argv.pop(1)
    EXAMPLES = sys.argv.pop(1)

CALIBRATION = (
    "RUDAKA power\n"
    "3A BATT VOLTAGE   0.0 0.02 0.0 V\n"
    "01 TEMP           0 0 0 0 0.5 -40.0 degC\n"
    "02 HUGE           1e300 0 0 0 0 0 h\n"
    "03 DEGREES \xb0C     0 1 0 \xb0C\n"
)


def wod_bytes(start, end, interval, channels, records):
    data = struct.pack("<iiHB", start, end, interval, len(channels)) + bytes(channels)
    for record in records:
        data += struct.pack("<%dH" % len(record), *record)
    return data


class Fixture(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="kalvero-python-"))
        (self.dir / "RUDCOEFX").write_bytes(CALIBRATION.encode("latin-1"))
        rng = numpy.random.default_rng(7)
        records = rng.integers(0, 65536, size=(3000, 6)).tolist()
        # Channels: calibrated, repeated, uncalibrated, a huge polynomial, Latin-1 names.
        self.channels = [0x3A, 0x01, 0x3A, 0x05, 0x02, 0x03]
        (self.dir / "wd").write_bytes(
            wod_bytes(568000000, 568003000, 1, self.channels, records) + b"\x01")
        # Stamps that wrap past 2^31 - 1.
        (self.dir / "wrapping").write_bytes(
            wod_bytes(2147483000, 2147483647, 1, self.channels, records))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def csv_of(self, name, *options):
        result = subprocess.run(
            [BINARY, "-s", "RUDAKA", *options, name], cwd=self.dir, capture_output=True,
            check=True)
        return list(csv.reader(result.stdout.decode("utf-8", "surrogateescape").splitlines()))

    def read(self, name, **options):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            return kalvero.read(self.dir / name, "RUDAKA", self.dir / "RUDCOEFX", **options)


class values_match_the_csv(Fixture):
    def check(self, table, rows):
        self.assertEqual(len(table), len(rows) - 6)
        self.assertEqual(table.names, rows[5][1:])
        self.assertEqual(table.units, rows[3][1:])
        self.assertEqual([int(c) for c in table.channels], [int(c) for c in rows[4][1:]])
        self.assertEqual(table.values.flags["C_CONTIGUOUS"], True)
        for i, row in enumerate(rows[6:]):
            self.assertEqual(int(row[0]), table.time[i])
            self.assertEqual(["%f" % v for v in table.values[i]], row[1:])

    def test_every_value_at_every_thread_count(self):
        for name in ("wd", "wrapping"):
            rows = self.csv_of(name)
            for threads in (None, 1, 2, 5):
                with self.subTest(name=name, threads=threads):
                    table = self.read(name, threads=threads)
                    self.assertEqual(table.values.dtype, numpy.float64)
                    self.assertEqual(table.time.dtype, numpy.int64)
                    self.assertEqual(table.channels.dtype, numpy.uint8)
                    self.check(table, rows)

    def test_pick_window_and_raw_as_the_command_line(self):
        cases = [
            (dict(pick="3a,1"), ["--pick=3a,1"]),
            (dict(pick=[0x3A, 5]), ["--pick=3A,5"]),
            (dict(begin=568001000, end="1988-01-01T02:10:00Z"),
             ["--begin=568001000", "--end=1988-01-01T02:10:00Z"]),
            (dict(begin=datetime.datetime(1988, 1, 1, 2, 0, 0, 1), end=numpy.datetime64(568002000, "s")),
             ["--begin=568000801", "--end=568002000"]),
            (dict(begin=datetime.datetime(1988, 1, 1, 3, 0, 0, tzinfo=datetime.timezone(datetime.timedelta(hours=1)))),
             ["--begin=568000800"]),
        ]
        for options, arguments in cases:
            for threads in (1, 3):
                with self.subTest(options=options, threads=threads):
                    self.check(self.read("wd", threads=threads, **options), self.csv_of("wd", *arguments))
        raw = self.read("wd", raw=True, pick="1,5")
        self.assertEqual(raw.values.dtype, numpy.uint16)
        rows = self.csv_of("wd", "--raw", "--pick=1,5")
        self.assertEqual(raw.units, ["counts", "counts"])
        self.assertEqual([[str(v) for v in r] for r in raw.values], [r[1:] for r in rows[6:]])
        wrapped = self.read("wrapping", begin=-2147483648, end=-2147483000)
        self.check(wrapped, self.csv_of("wrapping", "--begin=-2147483648", "--end=-2147483000"))

    def test_names_give_back_the_files_bytes(self):
        table = self.read("wd")
        self.assertEqual(table.names[5].encode("utf-8", "surrogateescape"), b"DEGREES \xb0C")
        self.assertEqual(table.units[5].encode("utf-8", "surrogateescape"), b"\xb0C")

    def test_the_shipped_example(self):
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            table = kalvero.read(os.path.join(EXAMPLES, "wd260601"), ["EPS", "THERMAL", "ADCS"],
                                 os.path.join(EXAMPLES, "RUDCOEFX"))
        with open(os.path.join(EXAMPLES, "wd260601.csv"), newline="") as f:
            self.check(table, list(csv.reader(f)))
        self.assertEqual((table.start, table.end), (1780272000, 1780315200))


class to_pandas(Fixture):
    def test_index_columns_and_attrs(self):
        table = self.read("wd")
        frame = table.to_pandas()
        self.assertEqual(frame.index.name, "Timestamp")
        self.assertEqual(str(frame.index.dtype), "datetime64[ns, UTC]")
        self.assertEqual(int(frame.index[0].timestamp()), 568000000)
        self.assertEqual(list(frame.columns), table.names)  # the repeated name kept twice
        self.assertEqual(frame.attrs["units"], table.units)
        self.assertEqual(frame.attrs["channels"], self.channels)
        numpy.testing.assert_array_equal(frame.to_numpy(), table.values)


class messages(Fixture):
    def test_warnings_once_per_channel_in_header_order(self):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            kalvero.read(self.dir / "wd", "RUDAKA", self.dir / "RUDCOEFX")
        uncalibrated = [str(w.message) for w in caught
                        if issubclass(w.category, kalvero.UncalibratedChannelWarning)]
        self.assertEqual(uncalibrated, ["Uncalibrated channel 05"])
        self.assertTrue(issubclass(kalvero.UncalibratedChannelWarning, UserWarning))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            kalvero.read(self.dir / "wd", "RUDAKA", self.dir / "RUDCOEFX", pick="1")
        self.assertEqual(caught, [])

    def test_errors_carry_the_command_lines_text(self):
        cal = self.dir / "RUDCOEFX"
        with self.assertRaises(FileNotFoundError) as missing:
            kalvero.read(self.dir / "absent", "RUDAKA", cal)
        self.assertEqual(missing.exception.errno, errno.ENOENT)
        self.assertEqual(missing.exception.filename, str(self.dir / "absent"))
        self.assertEqual(missing.exception.strerror,
                         "Error opening input file %s: No such file or directory" % (self.dir / "absent"))
        with self.assertRaises(FileNotFoundError) as no_calibration:
            kalvero.read(self.dir / "wd", "RUDAKA", self.dir / "none")
        self.assertEqual(no_calibration.exception.filename, str(self.dir / "none"))
        with self.assertRaises(IsADirectoryError):
            kalvero.read(self.dir / "wd", "RUDAKA", self.dir)
        (self.dir / "empty").write_bytes(b"")
        with self.assertRaises(kalvero.Error) as rejected:
            kalvero.read(self.dir / "empty", "RUDAKA", cal)
        self.assertEqual(str(rejected.exception),
                         "File %s does not appear to be a WOD file." % (self.dir / "empty"))
        with warnings.catch_warnings(record=True) as caught, self.assertRaises(kalvero.Error):
            warnings.simplefilter("always")
            kalvero.read(self.dir / "wd", "RUDAKA", cal, check_length=True)
        self.assertEqual([str(w.message) for w in caught], ["WOD length error: expected 36017, found 36018."])

    def test_missing_sections_and_empty_windows_are_warned_of(self):
        cal = self.dir / "RUDCOEFX"
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            kalvero.read(self.dir / "wd", ["POWER", "RUDAKA", "rudaka"], cal, pick="1,5")
        self.assertEqual([(w.category, str(w.message)) for w in caught], [
            (kalvero.MissingSectionWarning, "No section POWER in calibration file %s." % cal),
            (kalvero.MissingSectionWarning, "No section rudaka in calibration file %s." % cal),
            (kalvero.UncalibratedChannelWarning, "Uncalibrated channel 05"),
        ])
        self.assertTrue(issubclass(kalvero.MissingSectionWarning, kalvero.ConversionWarning))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            table = kalvero.read(self.dir / "wd", "RUDAKA", cal, pick="1", begin="1990-01-01")
        self.assertEqual(len(table), 0)
        self.assertEqual([str(w.message) for w in caught], [
            "No record of file %s is in the window from 1990-01-01 to the end: its records run "
            "from 1988-01-01T01:46:40Z to 1988-01-01T02:36:39Z." % (self.dir / "wd")])

    def test_bad_arguments(self):
        cal = self.dir / "RUDCOEFX"
        cases = [
            (dict(subsystems=[]), "No subsystem names specified."),
            (dict(subsystems=["S"] * 10), "Too many subsystems specified."),
            (dict(pick="1-"), "Invalid channel list 1-: give hexadecimal channel numbers and ranges, such as 10,1A-1F."),
            (dict(pick=[256]), "Invalid channel 256: give channel numbers from 0 to 255."),
            (dict(pick="3F"), "Channel 3F is not in file %s." % (self.dir / "wd")),
            (dict(begin="soon"), "Invalid time soon: give seconds since 1970 or YYYY-MM-DDTHH:MM:SS in UTC."),
            (dict(begin=10, end=9), "Invalid time window: the beginning is after the end."),
            (dict(threads=0), "Invalid thread count 0: give a whole number from 1 to 64."),
            (dict(threads=65), "Invalid thread count 65: give a whole number from 1 to 64."),
        ]
        for options, text in cases:
            with self.subTest(options=options):
                arguments = dict(subsystems="RUDAKA") | options
                with self.assertRaises(ValueError) as failure:
                    kalvero.read(self.dir / "wd", calibration=cal, **arguments)
                self.assertEqual(str(failure.exception), text)


class clean_error_text(Fixture):
    """An OSError reads as the command line's message, errno and filename set."""

    def test_the_text_is_the_command_lines_message(self):
        cal = self.dir / "RUDCOEFX"
        (self.dir / "folder").mkdir()
        cases = [
            (lambda: kalvero.read("absent", "RUDAKA", cal), FileNotFoundError, errno.ENOENT,
             "absent", "Error opening input file absent: No such file or directory"),
            (lambda: kalvero.read(self.dir / "wd", "RUDAKA", "none"), FileNotFoundError,
             errno.ENOENT, "none", "Error opening calibration file none: No such file or directory"),
            (lambda: kalvero.read_many([self.dir / "wd", "absent"], "RUDAKA", cal),
             FileNotFoundError, errno.ENOENT, "absent",
             "Error opening input file absent: No such file or directory"),
            (lambda: kalvero.convert(self.dir / "wd", self.dir / "folder" / "no" / "x.csv", "RUDAKA",
                                     cal),
             FileNotFoundError, errno.ENOENT, str(self.dir / "folder" / "no" / "x.csv"),
             "Error opening output file %s: No such file or directory"
             % (self.dir / "folder" / "no" / "x.csv")),
        ]
        try:
            import kalvero.dask  # noqa: F401
            import dask  # noqa: F401
            cases.append((lambda: kalvero.dask.convert([self.dir / "wd"], self.dir / "none", "RUDAKA",
                                                       cal),
                          NotADirectoryError, errno.ENOTDIR, str(self.dir / "none"),
                          "No such folder to write into: %s" % (self.dir / "none")))
        except ImportError:
            pass
        for call, kind, number, filename, text in cases:
            with self.subTest(text=text):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    with self.assertRaises(kind) as raised:
                        call()
                failure = raised.exception
                self.assertEqual(str(failure), text)
                self.assertEqual(failure.errno, number)
                self.assertEqual(failure.strerror, text)
                self.assertEqual(os.fspath(failure.filename), filename)
                # Sent from a dask worker, it arrives the same.
                again = pickle.loads(pickle.dumps(failure))
                self.assertIsInstance(again, kind)
                self.assertEqual((str(again), again.errno, again.filename),
                                 (text, number, failure.filename))

    def test_a_time_or_level_out_of_range_is_refused_with_a_message(self):
        cal = self.dir / "RUDCOEFX"
        widest = "give seconds since 1970 from -99999999999999999 to 99999999999999999."
        cases = [
            (lambda: self.read("wd", begin=2**80),
             "Invalid time %d: out of range; %s" % (2**80, widest)),
            (lambda: self.read("wd", end=-(2**80)),
             "Invalid time %d: out of range; %s" % (-(2**80), widest)),
            (lambda: self.read("wd", begin=-(2**80)),
             "Invalid time %d: out of range; %s" % (-(2**80), widest)),
            (lambda: self.read("wd", begin=10**17),
             "Invalid time %d: out of range; %s" % (10**17, widest)),
            (lambda: self.read("wd", begin=numpy.uint64(2**64 - 1)),
             "Invalid time %d: out of range; %s" % (2**64 - 1, widest)),
            (lambda: kalvero.samples(self.dir / "wd", "RUDAKA", cal, every=60, end=2**70),
             "Invalid time %d: out of range; %s" % (2**70, widest)),
            (lambda: kalvero.convert(self.dir / "wd", self.dir / "x.csv.gz", "RUDAKA", cal,
                                     compress_level=2**80),
             "Invalid compression level %d: give a whole number." % 2**80),
        ]
        for call, text in cases:
            with self.subTest(text=text):
                with self.assertRaises(ValueError) as raised:
                    call()
                self.assertEqual(str(raised.exception), text)
        self.assertFalse((self.dir / "x.csv.gz").exists())
        # The widest time --begin takes is still taken: no record is that late.
        self.assertEqual(len(self.read("wd", begin=10**17 - 1)), 0)
        self.assertEqual(len(self.read("wd", begin=-(10**17 - 1))), 3000)


class arguments(Fixture):
    def test_types_are_checked_with_what_is_expected(self):
        cal = self.dir / "RUDCOEFX"
        cases = [
            (dict(subsystems=None), "subsystems must be a str or a sequence of str, not NoneType"),
            (dict(subsystems=[1]), "subsystems must be a str or a sequence of str, not a sequence holding int"),
            (dict(threads="2"), "threads must be an int or None, not str"),
            (dict(threads=True), "threads must be an int or None, not bool"),
            (dict(raw="yes"), "raw must be a bool, not str"),
            (dict(check_length=1), "check_length must be a bool, not int"),
            (dict(begin=[1]), "begin must be an int, a str, a datetime or a datetime64, not list"),
            (dict(end=True), "end must be an int, a str, a datetime or a datetime64, not bool"),
            (dict(pick=[1.5]), "pick must hold channel numbers (int), not float"),
            (dict(pick=3), "pick must be a str or an iterable of int, not int"),
            (dict(calibration=3), "calibration must be a str or an os.PathLike, not int"),
        ]
        for options, text in cases:
            with self.subTest(options=options):
                arguments = dict(subsystems="RUDAKA", calibration=cal) | options
                with self.assertRaises(TypeError) as failure:
                    kalvero.read(self.dir / "wd", **arguments)
                self.assertEqual(str(failure.exception), text)

    def test_a_nul_in_any_path_is_refused_as_open_refuses_it(self):
        cal = str(self.dir / "RUDCOEFX")
        for path, subsystems, calibration in [(str(self.dir / "wd") + "\0x", "RUDAKA", cal),
                                              (self.dir / "wd", "RUDAKA", cal + "\0"),
                                              (self.dir / "wd", ["RUDAKA\0"], cal)]:
            with self.subTest(path=path, subsystems=subsystems, calibration=calibration):
                with self.assertRaises(ValueError) as failure:
                    kalvero.read(path, subsystems, calibration)
                self.assertEqual(str(failure.exception), "embedded null byte")
        with self.assertRaises(ValueError):
            open(str(self.dir / "wd") + "\0x")

    def test_a_path_that_is_not_utf8_is_named_as_given(self):
        for given in (os.fsencode(self.dir) + b"/\xff\xfe", str(self.dir) + "/\udcff"):
            with self.subTest(given=given):
                with self.assertRaises(FileNotFoundError) as missing:
                    kalvero.read(given, "RUDAKA", self.dir / "RUDCOEFX")
                self.assertEqual(missing.exception.filename, given)
                with self.assertRaises(FileNotFoundError) as no_calibration:
                    kalvero.read(self.dir / "wd", "RUDAKA", given)
                self.assertEqual(no_calibration.exception.filename, given)

    def test_time_forms_as_the_command_line_takes_them(self):
        cases = [
            (dict(begin="1988-01-01T02:00:00.5+00:00", end="1988-01-01t03:10z"),
             ["--begin=1988-01-01T02:00:00.5+00:00", "--end=1988-01-01t03:10z"]),
            (dict(begin="568001000.25", end="568002000.75"),
             ["--begin=568001000.25", "--end=568002000.75"]),
            (dict(begin=numpy.datetime64(568001000500, "ms"), end=numpy.datetime64(568002000999999, "us")),
             ["--begin=568001001", "--end=568002000"]),
            (dict(begin=numpy.datetime64("1988-01-01T02", "h"), end=numpy.datetime64(568002000000000001, "ns")),
             ["--begin=568000800", "--end=568002000"]),
            (dict(begin=numpy.datetime64("1988-01-01", "D")), ["--begin=567993600"]),
            (dict(end=datetime.datetime(1988, 1, 1, 2, 10, tzinfo=datetime.timezone(datetime.timedelta(hours=-5, minutes=-30)))),
             ["--end=1988-01-01T07:40:00Z"]),
        ]
        for options, arguments in cases:
            with self.subTest(options=options):
                table = self.read("wd", **options)
                rows = self.csv_of("wd", *arguments)
                self.assertEqual(list(table.time), [int(r[0]) for r in rows[6:]])
        with self.assertRaises(ValueError):
            self.read("wd", begin="568000000.75", end="568000000.5")
        self.assertEqual(len(self.read("wd", begin="568000000.5", end="568000000.5")), 0)

    def test_version_is_the_programs(self):
        banner = subprocess.run([BINARY, "-v"], capture_output=True, check=True).stdout.decode()
        self.assertEqual(kalvero.__version__, "0.03")
        self.assertIn(" " + kalvero.__version__ + "\n", banner)


class threads_run_meanwhile(Fixture):
    def test_the_lock_is_released_while_reading(self):
        # A FIFO that never gets data: the read waits inside the library, and
        # another Python thread must still run and then feed it.
        fifo = self.dir / "fifo"
        os.mkfifo(fifo)
        data = (self.dir / "wd").read_bytes()
        fed = threading.Event()

        def feed():
            with open(fifo, "wb") as f:
                fed.set()
                f.write(data)

        result = {}
        reader = threading.Thread(target=lambda: result.update(table=self.read("fifo")))
        reader.start()
        feeder = threading.Thread(target=feed)
        feeder.start()
        feeder.join(30)
        reader.join(30)
        self.assertTrue(fed.is_set())
        self.assertEqual(len(result["table"]), 3000)


class quick_look(Fixture):
    def test_summary_agrees_with_numpy_and_the_command_line(self):
        for options in (dict(), dict(raw=True), dict(begin=568000500, end=568002500, threads=3)):
            with self.subTest(options=options):
                table = self.read("wd", **options)
                summary = table.summary()
                self.assertEqual(list(summary["name"]), table.names)
                values = table.values.astype(numpy.float64)
                finite = numpy.isfinite(values).all(axis=0)
                numpy.testing.assert_array_equal(summary["records"], [len(table)] * len(table.names))
                numpy.testing.assert_allclose(summary["mean"][finite], values.mean(axis=0)[finite],
                                              rtol=1e-12)
                numpy.testing.assert_allclose(summary["std"][finite], values.std(axis=0)[finite],
                                              rtol=1e-12)
                numpy.testing.assert_array_equal(summary["min"], values.min(axis=0))
                numpy.testing.assert_array_equal(summary["max"], values.max(axis=0))
                first_min = table.time[values.argmin(axis=0)]
                self.assertEqual([int(t.timestamp()) for t in summary["min_time"]], list(first_min))
        rows = self.csv_of("wd", "--summary")
        summary = self.read("wd").summary()
        self.assertEqual(rows[0], ["channel", "name", "units", "records", "min", "min_time", "max",
                                   "max_time", "mean", "std", "min_count", "max_count"])
        for row, (_, line) in zip(rows[1:], summary.iterrows()):
            self.assertEqual(int(row[0], 16), line["channel"])
            self.assertEqual(int(row[10]), line["min_count"])
            self.assertEqual(int(row[11]), line["max_count"])
            self.assertEqual(int(row[5]), int(line["min_time"].timestamp()))

    def test_samples_agree_with_pandas_resample(self):
        frame = self.read("wd").to_pandas()
        finite = [c for c, name in enumerate(frame.columns) if numpy.isfinite(frame.iloc[:, c]).all()]
        for every in (1, 7, 600):
            with self.subTest(every=every):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    got = kalvero.samples(self.dir / "wd", "RUDAKA", self.dir / "RUDCOEFX", every=every)
                expected = frame.iloc[:, finite].resample("%ds" % every, origin="epoch").agg(
                    ["min", "mean", "max"]).dropna()
                self.assertEqual(str(got.index.dtype), "datetime64[ns, UTC]")
                self.assertEqual(got.columns[0], (frame.columns[0], "min"))
                columns = [3 * c + k for c in finite for k in range(3)]
                numpy.testing.assert_array_equal(got.index, expected.index)
                numpy.testing.assert_allclose(got.iloc[:, columns].to_numpy(), expected.to_numpy(),
                                              rtol=1e-12)
        for every, error in ((0, ValueError), (1.5, TypeError), ("60", TypeError)):
            with self.subTest(every=every):
                with self.assertRaises(error):
                    kalvero.samples(self.dir / "wd", "RUDAKA", self.dir / "RUDCOEFX", every=every)


class limit_events(Fixture):
    def test_events_are_the_command_lines(self):
        (self.dir / "limits").write_text("3A 100 300 1000 1200 2\n01 - - 30000 32000\n")
        table = self.read("wd", limits=self.dir / "limits")
        result = subprocess.run(
            [BINARY, "-s", "RUDAKA", "--limits=limits", "--limits-report=events", "wd"],
            cwd=self.dir, capture_output=True)
        self.assertEqual(result.returncode, 3)
        lines = [line for line in (self.dir / "events").read_text().splitlines()
                 if not line.startswith("#")]
        self.assertEqual(lines[0], "time,channel,name,value,units,class,bound")
        lines = lines[1:]
        events = table.events
        self.assertEqual(list(events.columns), ["time", "channel", "name", "value", "class", "bound"])
        self.assertEqual([str(t) for t in events.dtypes],
                         ["datetime64[ns, UTC]", "int64", "object", "float64", "category", "float64"])
        self.assertEqual(len(events), len(lines))
        self.assertGreater(len(lines), 10)
        for line, (_, event) in zip(lines, events.iterrows()):
            fields = next(csv.reader([line]))
            self.assertEqual(int(fields[0]), int(event["time"].timestamp()))
            self.assertEqual(int(fields[1]), event["channel"])
            self.assertEqual(fields[2], event["name"])
            self.assertEqual(fields[3], "%f" % event["value"])
            self.assertEqual(fields[5], event["class"])
            self.assertEqual(float(fields[6]), event["bound"])
        self.assertIsNone(self.read("wd").events)
        # One pass gives the rows and the events: from a pipe, read once, the same.
        fifo = self.dir / "fifo"
        os.mkfifo(fifo)
        writer = threading.Thread(target=lambda: fifo.write_bytes((self.dir / "wd").read_bytes()))
        writer.start()
        piped = self.read("fifo", limits=self.dir / "limits")
        writer.join()
        self.assertTrue(piped.events.equals(events))
        numpy.testing.assert_array_equal(piped.values, table.values)
        # A limited channel the file lacks is warned of, as the command line does.
        (self.dir / "missing").write_text("3F 1 2 3 4\n")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            kalvero.read(self.dir / "wd", "RUDAKA", self.dir / "RUDCOEFX",
                         limits=self.dir / "missing")
        self.assertIn("Channel 3F of limits file %s is not in file %s." %
                      (self.dir / "missing", self.dir / "wd"),
                      [str(w.message) for w in caught])


class events_as_arrays(Fixture):
    def test_an_event_takes_few_bytes_kept_and_as_a_frame(self):
        # A value that crosses its red bound at every record: an event each.
        count = 200000
        (self.dir / "busy").write_bytes(wod_bytes(
            568000000, 568000000 + count - 1, 1, [0x3A], [[30000 * (i % 2)] for i in range(count)]))
        (self.dir / "limits").write_text("3A 100 300 1000 1200\n")
        import pandas  # noqa: F401 (imported before, so that its modules are not counted)

        tracemalloc.start()
        try:
            before = tracemalloc.get_traced_memory()[0]
            table = self.read("busy", limits=self.dir / "limits")
            kept = tracemalloc.get_traced_memory()[0] - before
            frame = table.events
            framed = tracemalloc.get_traced_memory()[0] - before - kept
        finally:
            tracemalloc.stop()
        self.assertEqual(len(frame), count)
        self.assertEqual(list(frame["class"][:3]), ["RED_LOW", "NORMAL", "RED_LOW"])
        self.assertEqual(list(frame["name"][:2]), ["BATT VOLTAGE"] * 2)
        # The table keeps typed arrays; the frame's name column shares the names.
        # (The frame's own arrays are among what is traced: the count is real.)
        self.assertGreaterEqual(framed, frame.memory_usage().sum())
        self.assertLessEqual(kept / count, 40)
        self.assertLessEqual(framed / count, 48)


class interrupted(Fixture):
    def test_ctrl_c_stops_a_read_and_the_module_stays_usable(self):
        # A FIFO fed with part of a file and kept open: the read waits for the
        # rest until Ctrl-C, at any thread count.
        data = (self.dir / "wd").read_bytes()
        for threads in (1, 4):
            with self.subTest(threads=threads):
                fifo = self.dir / ("fifo%d" % threads)
                os.mkfifo(fifo)
                fed = threading.Event()
                release = threading.Event()

                def feed():
                    with open(fifo, "wb") as f:
                        f.write(data[:len(data) // 2])
                        f.flush()
                        fed.set()
                        release.wait(30)

                feeder = threading.Thread(target=feed)
                feeder.start()
                interrupter = threading.Thread(
                    target=lambda: fed.wait(30) and os.kill(os.getpid(), signal.SIGINT))
                interrupter.start()
                with self.assertRaises(KeyboardInterrupt):
                    self.read(fifo, threads=threads)
                release.set()
                feeder.join(30)
                interrupter.join(30)
                self.assertEqual(len(self.read("wd", threads=threads)), 3000)


class following(Fixture):
    """kalvero.follow: what the file holds, then each record as it is appended."""

    def start_pass(self, records):
        path = self.dir / "pass"
        path.write_bytes(wod_bytes(568000000, 568000000, 1, [0x3A, 0x01], records))
        return path

    def append_later(self, path, records, pause=0.02):
        def write():
            with open(path, "ab") as f:
                for record in records:
                    f.write(struct.pack("<2H", *record))
                    f.flush()
                    threading.Event().wait(pause)
        writer = threading.Thread(target=write)
        writer.start()
        return writer

    def test_every_record_comes_once_in_order(self):
        records = [[i, 1000 + i] for i in range(12)]
        for poll in (None, 0.05):
            with self.subTest(poll=poll):
                path = self.start_pass(records[:3])
                writer = self.append_later(path, records[3:])
                frames = list(kalvero.follow(path, "RUDAKA", self.dir / "RUDCOEFX", raw=True,
                                             idle=1.5, poll=poll))
                writer.join()
                import pandas
                together = pandas.concat(frames)
                whole = kalvero.read(path, "RUDAKA", self.dir / "RUDCOEFX", raw=True).to_pandas()
                self.assertEqual(together.values.tolist(), records)
                self.assertTrue(together.index.equals(whole.index))
                self.assertEqual(list(together.columns), list(whole.columns))
                self.assertEqual(frames[0].attrs["channels"], [0x3A, 0x01])
                self.assertGreater(len(frames), 1)

    def test_until_ends_it_at_a_record_time(self):
        path = self.start_pass([[i, i] for i in range(10)])
        frames = list(kalvero.follow(path, "RUDAKA", self.dir / "RUDCOEFX", until=568000004))
        self.assertEqual(sum(len(f) for f in frames), 5)

    def test_the_file_is_let_go_when_the_caller_stops(self):
        path = self.start_pass([[1, 2]])
        before = len(os.listdir("/proc/self/fd"))
        followed = kalvero.follow(path, "RUDAKA", self.dir / "RUDCOEFX", idle=30)
        self.assertEqual(len(next(followed)), 1)
        followed.close()
        self.assertEqual(len(os.listdir("/proc/self/fd")), before)

    def test_ctrl_c_ends_it_quietly(self):
        path = self.start_pass([[1, 2]])
        rows = 0
        for frame in kalvero.follow(path, "RUDAKA", self.dir / "RUDCOEFX", idle=30):
            rows += len(frame)
            threading.Timer(0.3, lambda: os.kill(os.getpid(), signal.SIGINT)).start()
        self.assertEqual(rows, 1)

    def test_a_replacement_that_does_not_continue_is_an_error(self):
        path = self.start_pass([[1, 2]])
        followed = kalvero.follow(path, "RUDAKA", self.dir / "RUDCOEFX", idle=30)
        next(followed)
        os.rename(path, self.dir / "old")
        path.write_bytes(wod_bytes(568000000, 568000000, 1, [0x3A, 0x01], [[3, 4]]))
        with self.assertRaisesRegex(kalvero.Error, "does not continue the series followed: its "
                                    "first record, at 568000000, is not after the last one read"):
            next(followed)


class many_files(Fixture):
    """read_many and kalvero.dask.read against the command line's --merge."""

    def setUp(self):
        super().setUp()
        rng = numpy.random.default_rng(11)
        self.records = rng.integers(0, 65536, size=(4000, 3)).tolist()
        self.start = 1700000000
        # Four dumps, each overlapping the next; the last starts 30 s after a gap.
        self.dumps = {"d0": (0, 1200), "d1": (1000, 2100), "d2": (2000, 3000), "d3": (3030, 4000)}
        for name, (first, last) in self.dumps.items():
            (self.dir / name).write_bytes(wod_bytes(
                self.start + first * 10, self.start + (last - 1) * 10, 10, [0x3A, 0x01, 0x05],
                self.records[first:last]))
        self.shuffled = [self.dir / n for n in ("d2", "d0", "d3", "d1")]

    def read_many(self, paths, **options):
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            table = kalvero.read_many(paths, "RUDAKA", self.dir / "RUDCOEFX", **options)
        return table, caught

    def test_the_merged_table_is_the_command_lines_merge(self):
        table, caught = self.read_many(self.shuffled, threads=2)
        rows = self.csv_of("d3", "--merge", "d1", "d0", "d2")
        self.assertEqual(len(table), len(rows) - 6)
        self.assertEqual(len(table), 3970)  # every record once, none from the gap
        for row, stamp, values in zip(rows[6:], table.time, table.values):
            self.assertEqual(int(row[0]), stamp)
            self.assertEqual(row[1:], ["%f" % v for v in values])
        gaps = [w for w in caught if issubclass(w.category, kalvero.GapWarning)]
        self.assertEqual([str(w.message) for w in gaps], [
            "Gap in the records from %d to %d (310 seconds) between files %s and %s."
            % (self.start + 29990, self.start + 30300, self.dir / "d2", self.dir / "d3")])
        self.assertTrue(table.summary().equals(
            self.read_many(self.shuffled, threads=1)[0].summary()))

    def test_differing_overlaps_warn_and_files_that_do_not_fit_are_refused(self):
        changed = [list(r) for r in self.records[1000:2100]]
        changed[150][0] ^= 1
        (self.dir / "d1").write_bytes(wod_bytes(
            self.start + 10000, self.start + 20990, 10, [0x3A, 0x01, 0x05], changed))
        table, caught = self.read_many(self.shuffled, raw=True)
        overlaps = [str(w.message) for w in caught if issubclass(w.category, kalvero.OverlapWarning)]
        self.assertEqual(overlaps, ["Records at %d differ in files %s and %s: the record of %s is kept."
                                    % (self.start + 11500, self.dir / "d0", self.dir / "d1",
                                       self.dir / "d0")])
        self.assertEqual(list(table.values[1150]), self.records[1150])
        (self.dir / "other").write_bytes(wod_bytes(self.start, self.start, 30, [0x3A, 0x01, 0x05],
                                                   self.records[:5]))
        with self.assertRaisesRegex(kalvero.Error, "File .*other cannot be merged with file .*d2: "
                                    "its interval is 30 seconds, not 10."):
            self.read_many(self.shuffled + [self.dir / "other"])
        with self.assertRaises(FileNotFoundError) as raised:
            self.read_many([self.dir / "d0", "missing"])
        self.assertEqual(raised.exception.filename, "missing")
        with self.assertRaises(TypeError):
            kalvero.read_many(str(self.dir / "d0"), "RUDAKA", self.dir / "RUDCOEFX")
        with self.assertRaisesRegex(ValueError, "No input file specified."):
            kalvero.read_many([], "RUDAKA", self.dir / "RUDCOEFX")

    def test_out_of_phase_files_are_warned_of(self):
        # One clock a second late: every record of the overlap interleaves.
        (self.dir / "late").write_bytes(wod_bytes(
            self.start + 1, self.start + 1, 10, [0x3A, 0x01, 0x05], self.records[:50]))
        table, caught = self.read_many([self.dir / "d0", self.dir / "late"])
        phases = [str(w.message) for w in caught if issubclass(w.category, kalvero.PhaseWarning)]
        self.assertEqual(phases, ["The stamps of file %s are 1 seconds out of phase with those of "
                                  "file %s (every 10 seconds): their records interleave."
                                  % (self.dir / "late", self.dir / "d0")])
        result = subprocess.run([BINARY, "-s", "RUDAKA", "--merge", "-o", "/dev/null", "d0", "late"],
                                cwd=self.dir, capture_output=True)
        self.assertIn(phases[0].replace(str(self.dir) + "/", "") + "\n",
                      result.stderr.decode())

    def test_dask_checks_as_read_many_and_warns_once_at_the_callers_line(self):
        try:
            import dask.dataframe  # noqa: F401
        except ImportError:
            self.skipTest("dask is not installed")
        changed = [list(r) for r in self.records[1000:2100]]
        changed[150][0] ^= 1
        (self.dir / "d1").write_bytes(wod_bytes(
            self.start + 10000, self.start + 20990, 10, [0x3A, 0x01, 0x05], changed))
        (self.dir / "d9").write_bytes(wod_bytes(
            self.start + 90000, self.start + 90000, 10, [0x3A, 0x01, 0x05], self.records[:10]))
        files = self.shuffled + [self.dir / "d9"]
        _, expected = self.read_many(files)
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            frame = kalvero.dask.read(files, "RUDAKA", self.dir / "RUDCOEFX")
            frame.compute(scheduler="synchronous")
        said = sorted((w.category.__name__, str(w.message)) for w in caught
                      if issubclass(w.category, kalvero.ConversionWarning))
        self.assertEqual(said, sorted((w.category.__name__, str(w.message)) for w in expected
                                      if issubclass(w.category, kalvero.ConversionWarning)))
        self.assertIn("GapWarning", [c for c, _ in said])
        self.assertIn("OverlapWarning", [c for c, _ in said])
        for w in caught:
            if issubclass(w.category, kalvero.ConversionWarning):
                self.assertEqual(w.filename, __file__)
        # What read_many refuses, refused before any graph is made.
        (self.dir / "other").write_bytes(wod_bytes(self.start, self.start, 30, [0x3A, 0x01, 0x05],
                                                   self.records[:5]))
        (self.dir / "few").write_bytes(wod_bytes(self.start, self.start, 10, [0x3A, 0x01],
                                                 [r[:2] for r in self.records[:5]]))
        for odd, message in (("other", "its interval is 30 seconds, not 10."),
                             ("few", "its channels differ.")):
            with self.assertRaisesRegex(kalvero.Error, "File .*%s cannot be merged with file .*: %s"
                                        % (odd, message)):
                kalvero.dask.read(self.shuffled + [self.dir / odd], "RUDAKA",
                                  self.dir / "RUDCOEFX")

    def test_dask_on_a_local_cluster_is_read_many(self):
        try:
            import dask.dataframe  # noqa: F401
            from dask.distributed import Client, LocalCluster
        except ImportError:
            self.skipTest("dask and distributed are not installed")
        expected = self.read_many(self.shuffled)[0].to_pandas()
        window = self.read_many(self.shuffled, begin=self.start + 15000,
                                end=self.start + 30400)[0].to_pandas()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                              dashboard_address=None) as cluster, Client(cluster) as client:
                frame = kalvero.dask.read(self.shuffled, "RUDAKA", self.dir / "RUDCOEFX")
                self.assertEqual(frame.npartitions, 4)
                self.assertTrue(frame.known_divisions)
                self.assertEqual(frame.divisions[0].timestamp(), self.start)
                computed = client.compute(frame).result()
                self.assertTrue(computed.equals(expected))
                # Hourly means as pandas gives them of the merged table.
                hourly = frame.resample("1h").mean().compute()
                self.assertTrue(numpy.allclose(hourly.to_numpy(),
                                               expected.resample("1h").mean().to_numpy(),
                                               rtol=1e-12, equal_nan=True))
                cut = kalvero.dask.read(self.shuffled, "RUDAKA", self.dir / "RUDCOEFX",
                                        begin=self.start + 15000, end=self.start + 30400)
                self.assertTrue(cut.compute().equals(window))


class columnar_files(Fixture):
    """to_xarray, convert and dask.convert against the command line's files."""

    def setUp(self):
        super().setUp()
        try:
            import xarray  # noqa: F401
            import netCDF4  # noqa: F401
        except ImportError:
            self.skipTest("xarray and netCDF4 are not installed")
        (self.dir / "L").write_text("3A 100 200 1000 1200 2\n")
        (self.dir / "d1").write_bytes(wod_bytes(568000000, 568000099, 1, [0x3A, 0x01],
                                                [[i, 2 * i] for i in range(100)]))
        (self.dir / "d2").write_bytes(wod_bytes(568000100, 568000199, 1, [0x3A, 0x01],
                                                [[i, 3 * i] for i in range(100)]))

    def command_line_file(self, output, *options):
        # The inputs by the paths the module is given: the file names them.
        inputs = [str(self.dir / o) if not o.startswith("-") else o for o in options]
        done = subprocess.run([BINARY, "-s", "RUDAKA", "-o", output, *inputs], cwd=self.dir,
                              capture_output=True)
        self.assertIn(done.returncode, (0, 3), done.stderr)
        return self.dir / output

    def test_to_xarray_is_the_command_lines_file(self):
        import xarray

        cases = [
            (lambda: self.read("wd"), ["wd"]),
            (lambda: self.read("wd", raw=True, pick="1,5"), ["--raw", "--pick=1,5", "wd"]),
            (lambda: self.read("wd", begin=568001000, end=568002000, threads=3),
             ["--begin=568001000", "--end=568002000", "wd"]),
            (lambda: self.read("wd", begin=1, end=2), ["--begin=1", "--end=2", "wd"]),
            (lambda: self.read("wd", limits=self.dir / "L"), ["--limits=L", "wd"]),
            (lambda: self.read("wrapping"), ["wrapping"]),
        ]
        for make, options in cases:
            with self.subTest(options=options):
                expected = xarray.open_dataset(self.command_line_file("x.nc", *options))
                got = make().to_xarray()
                self.assertTrue(got.identical(expected), "%s\n%s" % (got, expected))
                expected.close()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            merged = kalvero.read_many([self.dir / "d2", self.dir / "d1"], "RUDAKA",
                                       self.dir / "RUDCOEFX")
        with xarray.open_dataset(self.command_line_file("m.nc", "--merge", "d2", "d1")) as f:
            self.assertTrue(merged.to_xarray().identical(f))

    def test_convert_writes_what_the_command_line_writes(self):
        import gzip
        import pandas
        import xarray

        for output, options in (("o.csv", {}), ("o.csv.gz", {}), ("o.csv.zst", {}),
                                ("s.csv.zst", dict(every=60, compress_level=5)),
                                ("raw.csv.gz", dict(raw=True, pick="3A")),
                                ("o.nc", {}), ("o.nc", dict(every=60)),
                                ("named.data", dict(format="csv.gz"))):
            with self.subTest(output=output, options=options):
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore")
                    written = kalvero.convert(self.dir / "wd", self.dir / ("py-" + output),
                                              "RUDAKA", self.dir / "RUDCOEFX", **options)
                self.assertEqual(written, self.dir / ("py-" + output))
                flags = ["--every=%d" % options["every"]] if "every" in options else []
                flags += ["--compress-level=5"] if "compress_level" in options else []
                flags += ["--raw", "--pick=3A"] if options.get("raw") else []
                flags += ["--format=csv.gz"] if "format" in options else []
                expected = self.command_line_file("cli-" + output, *flags, "wd")
                if output.endswith(".nc"):
                    with xarray.open_dataset(written) as a, xarray.open_dataset(expected) as b:
                        self.assertTrue(a.identical(b))
                else:
                    self.assertEqual(written.read_bytes(), expected.read_bytes())
        # pandas reads both compressed forms as the plain CSV.
        plain = pandas.read_csv(self.dir / "py-o.csv", skiprows=5, encoding="latin-1")
        for name in ("py-o.csv.gz", "py-o.csv.zst"):
            self.assertTrue(pandas.read_csv(self.dir / name, skiprows=5,
                                            encoding="latin-1").equals(plain), name)
        self.assertEqual(gzip.decompress((self.dir / "py-named.data").read_bytes()),
                         (self.dir / "py-o.csv").read_bytes())
        with self.assertRaisesRegex(ValueError, "^Invalid format parquet: give csv, csv.gz"):
            kalvero.convert(self.dir / "wd", self.dir / "x", "RUDAKA", self.dir / "RUDCOEFX",
                            format="parquet")
        with self.assertRaisesRegex(ValueError, "^Compression level 10 is out of range for netcdf"):
            kalvero.convert(self.dir / "wd", self.dir / "x.nc", "RUDAKA", self.dir / "RUDCOEFX",
                            compress_level=10)
        self.assertFalse((self.dir / "x.nc").exists())

    def test_dask_convert_on_a_local_cluster_reports_the_file_that_fails(self):
        try:
            from dask.distributed import Client, LocalCluster
        except ImportError:
            self.skipTest("dask and distributed are not installed")
        import xarray

        (self.dir / "archive").mkdir()
        (self.dir / "out").mkdir()
        for name in ("d1", "d2"):
            shutil.copy(self.dir / name, self.dir / "archive" / name)
        (self.dir / "archive" / "bad").write_bytes(b"\x00" * 7)
        paths = [self.dir / "archive" / n for n in ("d1", "bad", "d2")]
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                              dashboard_address=None) as cluster, Client(cluster):
                with self.assertRaises(kalvero.ArchiveError) as raised:
                    kalvero.dask.convert(paths, self.dir / "out", "RUDAKA",
                                         self.dir / "RUDCOEFX")
                written = kalvero.dask.convert([paths[0], paths[2]], self.dir / "out", "RUDAKA",
                                               self.dir / "RUDCOEFX", format="csv.zst")
        failure = raised.exception
        self.assertEqual(list(failure.failed), [str(paths[1])])
        self.assertIn("1 of 3 files could not be converted:\n%s: " % paths[1], str(failure))
        self.assertEqual(failure.written, [str(self.dir / "out" / "d1.nc"),
                                           str(self.dir / "out" / "d2.nc")])
        self.assertEqual(sorted(os.listdir(self.dir / "out")),
                         ["d1.csv.zst", "d1.nc", "d2.csv.zst", "d2.nc"])
        self.assertEqual(written, [str(self.dir / "out" / "d1.csv.zst"),
                                   str(self.dir / "out" / "d2.csv.zst")])
        for name in ("d1", "d2"):
            expected = self.command_line_file(name + ".nc", name)
            with xarray.open_dataset(self.dir / "out" / (name + ".nc")) as got, \
                    xarray.open_dataset(expected) as want:
                # The same records; the title and source name the archive's copy.
                self.assertTrue(got.equals(want))
                self.assertEqual(got.source, str(self.dir / "archive" / name))
        with self.assertRaisesRegex(ValueError, "would both be written to"):
            kalvero.dask.convert([paths[0], self.dir / "d1"], self.dir / "out", "RUDAKA",
                                 self.dir / "RUDCOEFX")


class archive_outputs(Fixture):
    """kalvero.dask.convert guards its outputs as a run does, before any task runs."""

    def setUp(self):
        super().setUp()
        try:
            import dask  # noqa: F401
        except ImportError:
            self.skipTest("dask is not installed")
        (self.dir / "a").mkdir()
        for name in ("b", "b.nc", "c", "c.csv", "x"):
            shutil.copy(self.dir / "wd", self.dir / "a" / name)

    def convert(self, names, folder, calibration=None, **options):
        import dask

        with dask.config.set(scheduler="synchronous"), warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            written = kalvero.dask.convert([os.path.join(folder, n) for n in names], folder,
                                           "RUDAKA", calibration or self.dir / "RUDCOEFX", **options)
        return written, caught

    def test_an_output_onto_a_file_it_reads_is_refused(self):
        a = str(self.dir / "a")
        shutil.copy(self.dir / "RUDCOEFX", self.dir / "a" / "cal.csv")
        cases = [
            (["b", "b.nc"], {}, None, "Output file %s/b.nc is the input file." % a),
            (["b.nc", "b"], {}, None, "Output file %s/b.nc is the input file." % a),
            (["x", "c", "c.csv"], dict(format="csv"), None,
             "Output file %s/c.csv is the input file." % a),
            (["cal"], dict(format="csv"), self.dir / "a" / "cal.csv",
             "Output file %s/cal.csv is the calibration file." % a),
        ]
        for names, options, calibration, text in cases:
            with self.subTest(names=names, options=options):
                before = {n: (self.dir / "a" / n).read_bytes() for n in os.listdir(self.dir / "a")}
                with self.assertRaises(kalvero.Error) as raised:
                    self.convert(names, a, calibration, **options)
                self.assertEqual(str(raised.exception), text)
                # No task ran: every file as it was, none added.
                after = {n: (self.dir / "a" / n).read_bytes() for n in os.listdir(self.dir / "a")}
                self.assertEqual(after, before)
        # From another folder, by a path that names the same folder.
        with self.assertRaises(kalvero.Error) as raised:
            self.convert(["b", "b.nc"], os.path.join(a, ".", ""))
        self.assertEqual(str(raised.exception), "Output file %s/./b.nc is the input file." % a)

    def test_two_outputs_onto_one_file_are_refused(self):
        a = str(self.dir / "a")
        os.mkdir(self.dir / "out")
        out = str(self.dir / "out")
        (self.dir / "out" / "b.csv").write_bytes(b"")
        os.link(self.dir / "out" / "b.csv", self.dir / "out" / "x.csv")
        with self.assertRaises(kalvero.Error) as raised:
            import dask

            with dask.config.set(scheduler="synchronous"):
                kalvero.dask.convert([self.dir / "a" / "b", self.dir / "a" / "x"], out, "RUDAKA",
                                     self.dir / "RUDCOEFX", format="csv")
        self.assertEqual(str(raised.exception), "Output file %s/b.csv (-o) and output file "
                         "%s/x.csv (-o) are the same file." % (out, out))
        self.assertEqual((self.dir / "out" / "b.csv").read_bytes(), b"")
        with self.assertRaisesRegex(ValueError, "would both be written to"):
            self.convert(["b", os.path.join("..", "a", "b")], a)
        # What is not refused is written.
        written, _ = self.convert(["b", "x"], a, format="csv")
        self.assertEqual(written, [os.path.join(a, "b.csv"), os.path.join(a, "x.csv")])

    def test_a_short_file_is_named_in_its_warning(self):
        import dask

        exact = (self.dir / "wd").read_bytes()[:-1]  # the fixture's file has a byte too many
        (self.dir / "a" / "x").write_bytes(exact)
        for name in ("s1", "s2"):
            (self.dir / "a" / name).write_bytes(exact[:-1000])
        (self.dir / "a" / "long").write_bytes(exact + b"\0\0")
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            with self.assertRaises(kalvero.ArchiveError) as raised, \
                    dask.config.set(scheduler="synchronous"):
                kalvero.dask.convert([self.dir / "a" / n for n in ("s1", "x", "s2", "long")],
                                     self.dir / "a", "RUDAKA", self.dir / "RUDCOEFX",
                                     check_length=True, format="csv")
        self.assertEqual(sorted(raised.exception.failed),
                         sorted(str(self.dir / "a" / n) for n in ("s1", "s2", "long")))
        lengths = [str(w.message) for w in caught if "length" in str(w.message)]
        self.assertEqual(lengths, [
            "WOD length error in file %s: expected 36017, found 35017." % (self.dir / "a" / "s1"),
            "WOD length error in file %s: expected 36017, found 35017." % (self.dir / "a" / "s2"),
            "WOD length error in file %s: expected 36017, found 36019." % (self.dir / "a" / "long"),
        ])


class standard_output(Fixture):
    """convert(path, "-") writes the process's standard output and leaves it open."""

    SCRIPT = """
import sys, warnings
import kalvero
warnings.simplefilter("ignore")
print("before")
kalvero.convert(sys.argv[1], "-", "RUDAKA", sys.argv[2], pick="1", end=568000004)
mine = open(sys.argv[3], "w")
print("opened", mine.fileno() != 1)
kalvero.convert(sys.argv[1], "-", "RUDAKA", sys.argv[2], pick="3A", end=568000002)
print("after")
mine.close()
"""

    def test_print_and_the_csv_come_in_order_and_nothing_goes_astray(self):
        first = subprocess.run([BINARY, "-s", "RUDAKA", "--pick=1", "--end=568000004", "wd"],
                               cwd=self.dir, capture_output=True, check=True).stdout
        second = subprocess.run([BINARY, "-s", "RUDAKA", "--pick=3A", "--end=568000002", "wd"],
                                cwd=self.dir, capture_output=True, check=True).stdout
        expected = b"before\n" + first + b"opened True\n" + second + b"after\n"
        for into in ("pipe", "file"):
            with self.subTest(into=into):
                mine = self.dir / ("mine-" + into)
                arguments = [sys.executable, "-c", self.SCRIPT, "wd", "RUDCOEFX", str(mine)]
                if into == "pipe":
                    done = subprocess.run(arguments, cwd=self.dir, capture_output=True)
                    got = done.stdout
                else:
                    with open(self.dir / "stdout", "wb") as out:
                        done = subprocess.run(arguments, cwd=self.dir, stdout=out,
                                              stderr=subprocess.PIPE)
                    got = (self.dir / "stdout").read_bytes()
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(got, expected)
                self.assertEqual(mine.read_bytes(), b"")


class documented(unittest.TestCase):
    def test_the_stub_declares_what_the_module_defines(self):
        # The type stub beside the module must follow read's signature and name
        # every public class, or type checkers see another module.
        import ast
        import inspect
        stub = ast.parse(pathlib.Path(kalvero.__file__).with_name("__init__.pyi").read_text())
        functions = {node.name: node for node in stub.body if isinstance(node, ast.FunctionDef)}
        classes = {node.name for node in stub.body if isinstance(node, ast.ClassDef)}
        for name in kalvero.__all__:
            value = getattr(kalvero, name)
            if inspect.isclass(value):
                self.assertIn(name, classes)
            elif callable(value):
                declared = functions[name].args
                names = [a.arg for a in declared.args] + [a.arg for a in declared.kwonlyargs]
                self.assertEqual(names, list(inspect.signature(value).parameters), name)
        # help() documents every parameter.
        for parameter in inspect.signature(kalvero.read).parameters:
            self.assertIn(parameter, kalvero.read.__doc__)
        stub = ast.parse(pathlib.Path(kalvero.__file__).with_name("dask.pyi").read_text())
        declared = next(node for node in stub.body if isinstance(node, ast.FunctionDef)).args
        names = [a.arg for a in declared.args] + [a.arg for a in declared.kwonlyargs]
        self.assertEqual(names, list(inspect.signature(kalvero.dask.read).parameters))


if __name__ == "__main__":
    unittest.main()
