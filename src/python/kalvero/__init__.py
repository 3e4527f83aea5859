"""Whole Orbit Data (WOD) telemetry files straight into numpy arrays.

``kalvero.read`` converts a WOD file as the ``kalvero`` command does, with
the same calibration file, the same rules and the same messages, and hands
the values over as numpy arrays instead of CSV text: for every value,
``"%f" % v`` is the CSV's text for it.
"""

import datetime as _datetime
import fractions as _fractions
import os as _os
import sys as _sys
import warnings as _warnings

import numpy as _numpy

from . import _kalvero

__all__ = ["read", "read_many", "samples", "convert", "follow", "Table", "Error", "ArchiveError", "ConversionWarning",
           "UncalibratedChannelWarning", "MissingSectionWarning", "EmptyWindowWarning",
           "OverlapWarning", "GapWarning", "PhaseWarning", "__version__"]

__version__ = _kalvero.version


class Error(Exception):
    """A WOD file or calibration file that kalvero rejects; the text is the command line's."""


class ArchiveError(Error):
    """Files of an archive that kalvero.dask.convert could not convert, the others
    converted: written lists the paths written, failed maps each file that
    failed to the command line's message for it."""

    def __init__(self, written, failed, total):
        self.written = list(written)
        self.failed = dict(failed)
        lines = ["%d of %d files could not be converted:" % (len(failed), total)]
        lines += ["%s: %s" % (path, message) for path, message in failed.items()]
        super().__init__("\n".join(lines))


class _CommandLineText:
    """An OSError whose text is the command line's message alone ("Error opening
    input file X: No such file or directory"), with errno and filename set."""

    def __str__(self):
        return str(self.strerror)

    def __reduce__(self):
        # Made again by its errno, where the class is made (a dask worker's error too).
        return _os_error, (self.errno, self.strerror, self.filename)


_OS_ERROR_CLASSES = {}


def _os_error(error_number, message, filename=None):
    """The OSError of the errno's class (FileNotFoundError, PermissionError, ...)
    whose str is the message."""
    base = type(OSError(error_number, message))
    made = _OS_ERROR_CLASSES.get(base)
    if made is None:
        made = type(base.__name__, (_CommandLineText, base),
                    {"__module__": __name__, "__qualname__": base.__name__, "__doc__": base.__doc__})
        _OS_ERROR_CLASSES[base] = made
    return made(error_number, message) if filename is None else made(error_number, message, filename)


class ConversionWarning(UserWarning):
    """A warning of the conversion, such as "Channel 21 redefined."."""


class UncalibratedChannelWarning(ConversionWarning):
    """A written channel that no requested section calibrates: "Uncalibrated channel NN"."""


class MissingSectionWarning(ConversionWarning):
    """A requested subsystem without a section: "No section NAME in calibration file FILE."."""


class EmptyWindowWarning(ConversionWarning):
    """begin and end hold no record: "No record of file NAME is in the window ..."."""


class OverlapWarning(ConversionWarning):
    """Merged files hold different records at one time: "Records at TIME differ in files A and B: ..."."""


class PhaseWarning(ConversionWarning):
    """Merged files on one interval whose stamps are out of phase: "The stamps of file B are N
    seconds out of phase with those of file A (every I seconds): their records interleave."."""


class GapWarning(ConversionWarning):
    """Merged files leave a gap: "Gap in the records from T1 to T2 (N seconds) between files A and B."."""


def _text(data):
    # Names and units are the calibration file's bytes; these give them back.
    return data.decode("utf-8", "surrogateescape")


class Table:
    """The records of one WOD file, as numbers.

    time      numpy int64 array: each record's time stamp in seconds, as the
              CSV's first column prints it
    values    numpy float64 array (records, columns), C order; uint16 raw
              counts when read with raw=True
    names     list of str, one per column (a channel repeated in the file is
              repeated here)
    units     list of str, one per column
    channels  numpy uint8 array: each column's channel number
    start     the header's start time, in seconds
    end       the header's end time, in seconds
    """

    __slots__ = ("time", "values", "names", "units", "channels", "start", "end", "_source",
                 "_events", "_layout")

    def __init__(self, time, values, names, units, channels, start, end, source=None,
                 events=None, layout=None):
        self.time = time
        self.values = values
        self.names = names
        self.units = units
        self.channels = channels
        self.start = start
        self.end = end
        self._source = source
        self._events = events
        self._layout = layout

    def __len__(self):
        return len(self.time)

    def __repr__(self):
        return "<kalvero.Table: %d records x %d columns>" % (len(self.time), len(self.names))

    @property
    def events(self):
        """The limit events of a read with limits=FILE, in time order, as --limits
        writes them: a DataFrame with the columns time (UTC timestamps), channel
        (int64), name, value (the calibrated value, float), class (a
        Categorical of the class names NORMAL, YELLOW_LOW, YELLOW_HIGH, RED_LOW
        and RED_HIGH) and bound (the bound the event names, float; NaN where
        there is none); None when no limits were checked. The table keeps the
        events as arrays, 29 bytes an event; each event's name is one of the
        table's names, shared."""
        if self._events is None:
            return None
        import pandas

        time, column, value, kind, bound, classes = self._events
        # Not a Categorical: pandas cannot hash a name that holds bytes not UTF-8.
        names = _numpy.empty(len(self.names), dtype=object)
        names[:] = self.names
        return pandas.DataFrame({
            "time": pandas.to_datetime(time, unit="s", utc=True),
            "channel": _numpy.asarray(self.channels, dtype=_numpy.int64)[column],
            "name": names[column],
            "value": value,
            "class": pandas.Categorical.from_codes(kind, categories=list(classes)),
            "bound": bound,
        })

    def summary(self):
        """The statistics of each column, as --summary writes them: a DataFrame with
        the columns channel, name, units, records, min, min_time, max, max_time,
        mean, std, min_count and max_count (times as UTC timestamps), one row per
        column, computed by the library from the file this table was read from,
        with the same arguments."""
        import pandas

        rows, names, units, channels = _run(self._source, summary=True)
        frame = pandas.DataFrame(
            [(int(channel), name, unit) + tuple(row)
             for channel, name, unit, row in zip(channels, names, units, rows)],
            columns=["channel", "name", "units", "records", "min", "min_time", "max", "max_time",
                     "mean", "std", "min_count", "max_count"])
        # A column without records has no statistics: NaN, NaT and <NA>.
        empty = frame["records"] == 0
        for column in ("min", "max", "mean", "std"):
            frame[column] = frame[column].astype("float64").mask(empty)
        for column in ("min_count", "max_count"):
            frame[column] = frame[column].astype("Int64").mask(empty)
        for column in ("min_time", "max_time"):
            frame[column] = pandas.to_datetime(frame[column], unit="s", utc=True).mask(empty)
        return frame

    def to_xarray(self):
        """An xarray.Dataset equal to xarray.open_dataset() of the NetCDF file that
        ``kalvero -o FILE.nc`` writes of the same records: a time coordinate
        (datetime64, UTC) and one variable per column, named as there (the
        column's name made safe and unique, such as BATT_VOLTAGE), with the
        same attributes (long_name, units, channel, section, coefficients, and
        with limits the bounds), and the file's own (Conventions, title,
        source, history, sections, interval, time_coverage_start and _end)."""
        import pandas
        import xarray

        if self._layout is None:
            raise ValueError("This table was not read by kalvero.read or kalvero.read_many.")
        variables, file_attributes = self._layout
        time = pandas.to_datetime(self.time, unit="s").values
        coordinates = {}
        data = {}
        for name, column, attributes in variables:
            attrs = _attributes(attributes)
            if column < 0:
                # Decoded from the file, the time's units and calendar are its encoding.
                attrs.pop("units", None)
                attrs.pop("calendar", None)
                coordinates[name] = ("time", time, attrs)
            else:
                data[name] = ("time", self.values[:, column], attrs)
        attrs = _attributes(file_attributes)
        if len(self.time):
            attrs["time_coverage_start"] = _iso(self.time[0])
            attrs["time_coverage_end"] = _iso(self.time[-1])
        return xarray.Dataset(data, coords=coordinates, attrs=attrs)

    def to_pandas(self):
        """A DataFrame with a UTC DatetimeIndex named Timestamp and one column per
        output column, named as in the CSV (duplicates kept); attrs["units"] and
        attrs["channels"] list each column's units and channel number."""
        import pandas

        index = pandas.DatetimeIndex(
            pandas.to_datetime(self.time, unit="s", utc=True), name="Timestamp"
        )
        frame = pandas.DataFrame(self.values, index=index, columns=list(self.names), copy=False)
        frame.attrs["units"] = list(self.units)
        frame.attrs["channels"] = [int(c) for c in self.channels]
        return frame


def _attributes(listed):
    """Attributes as a netCDF reader gives them: str (bytes that are not UTF-8
    replaced, as netCDF4 reads them), numpy int32 and int64, float64 (an array
    where there are several)."""
    attrs = {}
    for key, kind, value in listed:
        if kind == "text":
            attrs[key] = value.decode("utf-8", "replace")
        elif kind == "int32":
            attrs[key] = _numpy.int32(value)
        elif kind == "int64":
            attrs[key] = _numpy.int64(value)
        else:
            attrs[key] = _numpy.array(value, dtype=_numpy.float64) if len(value) != 1 \
                else _numpy.float64(value[0])
    return attrs


def _iso(stamp):
    moment = _datetime.datetime(1970, 1, 1) + _datetime.timedelta(seconds=int(stamp))
    return "%04d-%02d-%02dT%02d:%02d:%02dZ" % (moment.year, moment.month, moment.day,
                                               moment.hour, moment.minute, moment.second)


_WARNING_CLASSES = {
    _kalvero.warning_uncalibrated_channel: UncalibratedChannelWarning,
    _kalvero.warning_missing_section: MissingSectionWarning,
    _kalvero.warning_empty_window: EmptyWindowWarning,
    _kalvero.warning_overlap_differs: OverlapWarning,
    _kalvero.warning_gap: GapWarning,
    _kalvero.warning_out_of_phase: PhaseWarning,
}


def _path(value, what):
    try:
        path = _os.fsencode(_os.fspath(value))
    except TypeError:
        raise TypeError("%s must be a str or an os.PathLike, not %s" % (what, type(value).__name__))
    if b"\0" in path:
        raise ValueError("embedded null byte")  # as open() says
    return path


def _subsystems(subsystems):
    if isinstance(subsystems, (str, bytes)):
        names = [subsystems]
    else:
        try:
            names = list(subsystems)
        except TypeError:
            raise TypeError("subsystems must be a str or a sequence of str, not %s"
                            % type(subsystems).__name__) from None
    for name in names:
        if not isinstance(name, (str, bytes)):
            raise TypeError("subsystems must be a str or a sequence of str, not a sequence holding %s"
                            % type(name).__name__)
    _kalvero.check_subsystem_count(len(names))
    encoded = [n if isinstance(n, bytes) else n.encode("utf-8", "surrogateescape") for n in names]
    if any(b"\0" in n for n in encoded):
        raise ValueError("embedded null byte")
    return encoded


def _pick(pick):
    if pick is None:
        return b"", False
    if isinstance(pick, str):
        text = pick
    else:
        try:
            channels = list(pick)
        except TypeError:
            raise TypeError("pick must be a str or an iterable of int, not %s"
                            % type(pick).__name__) from None
        numbers = []
        for channel in channels:
            if isinstance(channel, bool) or not isinstance(channel, (int, _numpy.integer)):
                raise TypeError("pick must hold channel numbers (int), not %s"
                                % type(channel).__name__)
            if not 0 <= int(channel) <= 255:
                raise ValueError("Invalid channel %d: give channel numbers from 0 to 255." % channel)
            numbers.append("%X" % int(channel))
        text = ",".join(numbers)
    _kalvero.check_pick(text)
    return text.encode("ascii"), True


_UNIT_SECONDS = {"W": 604800, "D": 86400, "h": 3600, "m": 60, "s": 1}
_UNIT_FRACTIONS = {"ms": 10**3, "us": 10**6, "\u03bcs": 10**6, "ns": 10**9, "ps": 10**12,
                   "fs": 10**15, "as": 10**18}


def _datetime64_instant(value):
    """Seconds since 1970, exactly, as a Fraction."""
    unit, count = _numpy.datetime_data(value.dtype)
    ticks = int(value.astype(_numpy.int64)) * count
    if unit in _UNIT_SECONDS:
        return _fractions.Fraction(ticks * _UNIT_SECONDS[unit])
    if unit in _UNIT_FRACTIONS:
        return _fractions.Fraction(ticks, _UNIT_FRACTIONS[unit])
    # Years and months start on whole seconds.
    return _fractions.Fraction(int(value.astype("datetime64[s]").astype(_numpy.int64)))


# The whole seconds a time may hold, as --begin takes them: 17 digits.
_WIDEST = 10**17 - 1


def _instant(value, what):
    """The instant a time argument names, in seconds since 1970, exactly, as a Fraction."""
    instant = _given_instant(value, what)
    if abs(instant) >= _WIDEST + 1:
        raise ValueError("Invalid time %s: out of range; give seconds since 1970 from -%d to %d."
                         % (value, _WIDEST, _WIDEST))
    return instant


def _given_instant(value, what):
    if isinstance(value, bool):
        raise TypeError("%s must be an int, a str, a datetime or a datetime64, not bool" % what)
    if isinstance(value, (int, _numpy.integer)):
        return _fractions.Fraction(int(value))
    if isinstance(value, str):
        seconds, digits = _kalvero.check_time(value)
        return seconds + (_fractions.Fraction(int(digits), 10 ** len(digits)) if digits else 0)
    if isinstance(value, _datetime.datetime):
        if value.tzinfo is None:
            value = value.replace(tzinfo=_datetime.timezone.utc)
        delta = value - _datetime.datetime(1970, 1, 1, tzinfo=_datetime.timezone.utc)
        return (delta.days * 86400 + delta.seconds) + _fractions.Fraction(delta.microseconds, 10**6)
    if isinstance(value, _numpy.datetime64):
        if _numpy.isnat(value):
            raise ValueError("Invalid time NaT: give a time.")
        return _datetime64_instant(value)
    raise TypeError("%s must be an int, a str, a datetime or a datetime64, not %s"
                    % (what, type(value).__name__))


def _decimal_text(instant):
    """The exact decimal text of an instant, as --begin takes it."""
    whole, part = divmod(abs(instant), 1)
    sign = "-" if instant < 0 else ""
    if part == 0:
        return "%s%d" % (sign, whole)
    digits = 1
    while (part * 10**digits).denominator != 1:
        digits += 1
    return "%s%d.%0*d" % (sign, whole, digits, part * 10**digits)


def _flag(value, what):
    if not isinstance(value, (bool, _numpy.bool_)):
        raise TypeError("%s must be a bool, not %s" % (what, type(value).__name__))
    return bool(value)


def read(path, subsystems, calibration="RUDCOEFX", *, pick=None, begin=None, end=None,
         raw=False, check_length=False, threads=None, limits=None):
    """Read a WOD file into a Table, as ``kalvero`` would convert it.

    path, calibration  the WOD file and the calibration file (str or os.PathLike)
    subsystems         the calibration sections to use: a str, or a sequence of 1 to 9
    pick               the columns: a list as --pick takes ("10,1A-1F") or an
                       iterable of channel numbers; the file's order and repeats kept
    begin, end         only the records whose time stamp t has begin <= t <= end:
                       seconds (int), a str as --begin takes (seconds with a
                       fraction, or ISO 8601 with an optional Z or offset), a
                       datetime.datetime (naive ones are UTC, aware ones in any
                       zone) or a numpy.datetime64 of any unit; compared exactly
    raw                raw counts (uint16) instead of calibrated values
    check_length       reject a file whose length does not match its header, as -l
    threads            threads for a long file, 1 to 64 (None: as the processors allow)
    limits             a limits file, as --limits takes: the table's events then
                       list each change of class (Table.events)

    Warnings come as warnings.warn, "Uncalibrated channel NN" as
    UncalibratedChannelWarning, "No section NAME in calibration file FILE." as
    MissingSectionWarning. A file that cannot be opened or read raises
    OSError (FileNotFoundError, PermissionError, ...) whose str is the
    command line's message, errno set and filename the path as given, a
    rejected header or calibration file kalvero.Error, a bad argument
    ValueError (a NUL in a path too, as open() does; a time beyond the 17
    digits of seconds --begin takes), an argument of the wrong type
    TypeError; each with the command line's text. The
    interpreter's other threads run meanwhile, and Ctrl-C stops a read with
    KeyboardInterrupt.
    """
    arguments = dict(path=path, subsystems=subsystems, calibration=calibration, pick=pick,
                     begin=begin, end=end, raw=raw, check_length=check_length, threads=threads)
    time, values, names, units, channels, start, end_time, events, layout = _run(
        arguments, limits=limits)
    return Table(time, values, names, units, channels, start, end_time, arguments,
                 None if limits is None else events, layout)


def read_many(paths, subsystems, calibration="RUDCOEFX", *, pick=None, begin=None, end=None,
              raw=False, check_length=False, threads=None, limits=None):
    """Read WOD files as one time series into a Table, as ``kalvero --merge`` does.

    paths  the WOD files, in any order: a sequence of str or os.PathLike.
    The files must have the same channels and interval. Their records come in
    time order; a record whose time stamp an earlier file (by first time
    stamp, then name) already holds is dropped, with an OverlapWarning where
    its counts differ; a gap of more than one interval gives a GapWarning, and
    a file whose stamps are out of phase with the first's a PhaseWarning.
    The other arguments are read's; begin and end apply to the whole series.
    """
    arguments = dict(path=paths, subsystems=subsystems, calibration=calibration, pick=pick,
                     begin=begin, end=end, raw=raw, check_length=check_length, threads=threads,
                     many=True)
    time, values, names, units, channels, start, end_time, events, layout = _run(
        arguments, limits=limits)
    return Table(time, values, names, units, channels, start, end_time, arguments,
                 None if limits is None else events, layout)


def convert(path, output, subsystems, calibration="RUDCOEFX", *, format=None,
            compress_level=None, every=None, pick=None, begin=None, end=None, raw=False,
            check_length=False, threads=None):
    """Convert a WOD file into the file output, as ``kalvero -o OUTPUT`` does.

    format          "csv", "csv.gz", "csv.zst" or "netcdf"; None: by output's
                    name (.nc: NetCDF-4; .gz, .zst: compressed CSV; else CSV)
    compress_level  as --compress-level takes it (None: the format's own)
    every           samples of every seconds (min, mean and max), as --every
    The other arguments are read's. The file is written beside output and
    put in place when whole (a plain CSV is written in place, as the command
    line writes it); "-" is the process's standard output (descriptor 1),
    written after sys.stdout is flushed and left open. Returns output.
    Failures raise as read's do.
    """
    arguments = dict(path=path, subsystems=subsystems, calibration=calibration, pick=pick,
                     begin=begin, end=end, raw=raw, check_length=check_length, threads=threads)
    target = _path(output, "output")
    if format is not None:
        if not isinstance(format, str):
            raise TypeError("format must be a str or None, not %s" % type(format).__name__)
        _kalvero.check_format(format)
    level = None
    if compress_level is not None:
        if isinstance(compress_level, bool) or not isinstance(compress_level,
                                                              (int, _numpy.integer)):
            raise TypeError("compress_level must be an int or None, not %s"
                            % type(compress_level).__name__)
        level = _kalvero.check_compress_level(str(int(compress_level)))
    seconds = 0
    if every is not None:
        if isinstance(every, bool) or not isinstance(every, (int, _numpy.integer)):
            raise TypeError("every must be an int or None, not %s" % type(every).__name__)
        seconds = _kalvero.check_every(str(int(every)))
    if target == b"-" and _sys.stdout is not None:
        # Standard output is the process's descriptor 1, shared with print():
        # what print() holds goes first.
        _sys.stdout.flush()
    _run(arguments, every=seconds, convert_to=(target, format, level), others={target: output})
    return output


def _paths(paths):
    if isinstance(paths, (str, bytes)) or not hasattr(paths, "__iter__"):
        raise TypeError("paths must be a sequence of paths (str or os.PathLike), not %s"
                        % type(paths).__name__)
    given = list(paths)
    encoded = [_path(p, "paths") for p in given]
    _kalvero.check_input_files(encoded, True)
    return given, encoded


def samples(path, subsystems, calibration="RUDCOEFX", *, every, pick=None, begin=None, end=None,
            raw=False, check_length=False, threads=None):
    """The records of a WOD file in intervals of every seconds, as --every writes them.

    A pandas DataFrame with a UTC DatetimeIndex (each interval's start; the
    intervals are aligned to multiples of every since 1970, and those with no
    record are left out) and columns (name, stat), stat min, mean and max of
    the values in the interval. The other arguments are read's.
    """
    import pandas

    if isinstance(every, bool) or not isinstance(every, (int, _numpy.integer)):
        raise TypeError("every must be an int, not %s" % type(every).__name__)
    seconds = _kalvero.check_every(str(int(every)))
    arguments = dict(path=path, subsystems=subsystems, calibration=calibration, pick=pick,
                     begin=begin, end=end, raw=raw, check_length=check_length, threads=threads)
    starts, statistics, names, units, channels = _run(arguments, every=seconds)
    index = pandas.DatetimeIndex(pandas.to_datetime(starts, unit="s", utc=True), name="Timestamp")
    columns = pandas.MultiIndex.from_tuples(
        [(name, stat) for name in names for stat in ("min", "mean", "max")], names=["name", "stat"])
    frame = pandas.DataFrame(statistics.reshape(len(starts), -1), index=index, columns=columns)
    frame.attrs["units"] = list(units)
    frame.attrs["channels"] = [int(c) for c in channels]
    return frame


def _seconds(value, what):
    """A number of seconds above 0, at most a day, as --idle and --poll take."""
    if isinstance(value, bool) or not isinstance(value, (int, float, _numpy.integer, _numpy.floating)):
        raise TypeError("%s must be a number of seconds, not %s" % (what, type(value).__name__))
    return _kalvero.follow_seconds(repr(float(value)), what)


def follow(path, subsystems, calibration="RUDCOEFX", *, pick=None, begin=None, end=None,
           raw=False, until=None, idle=None, poll=None):
    """Follow a WOD file that a recorder is still writing: a generator of one
    pandas DataFrame (as Table.to_pandas makes it) per batch of new records.

    path, calibration, subsystems, pick, begin, end and raw are read's; then,
    as the command line's --follow takes them:
    until              end at the first record stamped at or after this time (read's times)
    idle               end after this many seconds (a number) without a new record
    poll               look at the file every this many seconds instead of watching it

    What the file holds is handed first, then each whole record as it is
    appended; a file truncated is read again from its start (a
    ConversionWarning), a new file at the name must continue the series
    (kalvero.Error otherwise). The generator ends at until or idle, when the
    caller stops iterating (the file is let go), or on Ctrl-C
    (KeyboardInterrupt ends it, quietly).
    """
    import pandas

    request = _kalvero.FollowRequest()
    request.path = _path(path, "path")
    calibration_path = _path(calibration, "calibration")
    request.calibration = calibration_path
    request.subsystems = _subsystems(subsystems)
    pick_text, picked = _pick(pick)
    if picked:
        request.pick = pick_text
    request.window = _window(begin, end)
    request.raw = _flag(raw, "raw")
    if until is not None:
        request.until = _kalvero.last_stamp_until(_decimal_text(_instant(until, "until")))
    if idle is not None:
        request.idle = _seconds(idle, "idle")
    if poll is not None:
        request.poll = _seconds(poll, "poll")
    named = {calibration_path: calibration}

    def told(warning_lines):
        for kind, line in warning_lines:
            _warnings.warn(_text(line), _WARNING_CLASSES.get(kind, ConversionWarning),
                           stacklevel=3)

    ok, warning_lines, payload = _kalvero.follow_open(request)
    told(warning_lines)
    if not ok:
        _raise_failure(payload, [path], [request.path], named)
    followed = payload
    try:
        while True:
            # A short wait at a time: Ctrl-C comes between them.
            ok, warning_lines, payload = _kalvero.follow_next(followed, request, 0.1)
            told(warning_lines)
            if not ok:
                _raise_failure(payload, [path], [request.path], named)
            ended, columns, time, values = payload
            if time is not None:
                names, units, channels = columns
                index = pandas.DatetimeIndex(pandas.to_datetime(time, unit="s", utc=True),
                                             name="Timestamp")
                frame = pandas.DataFrame(values, index=index, columns=[_text(n) for n in names],
                                         copy=False)
                frame.attrs["units"] = [_text(u) for u in units]
                frame.attrs["channels"] = [int(c) for c in channels]
                yield frame
            if ended:
                return
    except KeyboardInterrupt:
        return


def _raise_failure(payload, given_paths, encoded_paths, others):
    """Raises a failure of the library as its kind asks, naming the path as given."""
    message, kind, error_number, file = payload
    message = _text(message)
    if kind in (_kalvero.failure_usage, _kalvero.failure_bad_argument):
        raise ValueError(message)
    if kind == _kalvero.failure_input_output and error_number:
        # The path as the caller gave it, whatever bytes it holds.
        given = others.get(file)
        if given is None:
            given = given_paths[encoded_paths.index(file)] if file in encoded_paths else given_paths[0]
        raise _os_error(error_number, message, _os.fspath(given))
    raise Error(message)


def _window(begin, end):
    """The window of begin and end, as --begin and --end make it: the first
    stamp at or after begin, the last at or before end (a TimeWindow)."""
    first = None if begin is None else _instant(begin, "begin")
    last = None if end is None else _instant(end, "end")
    return _kalvero.time_window(None if first is None else _decimal_text(first),
                                "" if begin is None else str(begin),
                                None if last is None else _decimal_text(last),
                                "" if end is None else str(end))


def _run(arguments, *, summary=False, every=0, limits=None, convert_to=None, others=None):
    """Checks read's arguments as the command line does and reads: the arrays,
    the summary (summary) or the samples (every seconds); or converts into a
    file (convert_to is its path, format and level)."""
    path = arguments["path"]
    many = arguments.get("many", False)
    calibration = arguments["calibration"]
    threads = arguments["threads"]
    request = _kalvero.Request()
    if many:
        given_paths, merged_paths = _paths(path)
        request.files = merged_paths
        request.merge = True
    else:
        given_paths, merged_paths = [path], [_path(path, "path")]
        request.files = merged_paths
    calibration_path = _path(calibration, "calibration")
    request.calibration = calibration_path
    request.subsystems = _subsystems(arguments["subsystems"])
    pick_text, picked = _pick(arguments["pick"])
    if picked:
        request.pick = pick_text
    request.window = _window(arguments["begin"], arguments["end"])
    request.raw = _flag(arguments["raw"], "raw")
    request.check_length = _flag(arguments["check_length"], "check_length")
    if threads is None:
        request.threads = 0
    elif isinstance(threads, bool) or not isinstance(threads, (int, _numpy.integer)):
        raise TypeError("threads must be an int or None, not %s" % type(threads).__name__)
    else:
        request.threads = _kalvero.check_threads(str(int(threads)))
    limits_path = b"" if limits is None else _path(limits, "limits")
    request.limits = limits_path
    request.summary = summary
    request.every = every
    if convert_to is not None:
        request.output, request.format, request.compress_level = convert_to
    ok, warning_lines, payload = _kalvero.run(request)
    for kind, line in warning_lines:
        _warnings.warn(_text(line), _WARNING_CLASSES.get(kind, ConversionWarning), stacklevel=3)
    if not ok:
        named = dict(others or {})
        named[calibration_path] = calibration
        if limits is not None:
            named[limits_path] = limits
        _raise_failure(payload, given_paths, merged_paths, named)
    if convert_to is not None:
        return None
    if summary:
        rows, names_bytes, units_bytes, channels = payload
        return rows, [_text(n) for n in names_bytes], [_text(u) for u in units_bytes], channels
    if every:
        starts, statistics, names_bytes, units_bytes, channels = payload
        return (starts, statistics, [_text(n) for n in names_bytes],
                [_text(u) for u in units_bytes], channels)
    time, values, names_bytes, units_bytes, channels, start, end_time, events, layout = payload
    return (time, values, [_text(n) for n in names_bytes], [_text(u) for u in units_bytes],
            channels, start, end_time, events, layout)
