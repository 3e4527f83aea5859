"""Whole Orbit Data (WOD) telemetry files straight into numpy arrays.

``kalvero.read`` converts a WOD file as the ``kalvero`` command does, with
the same calibration file, the same rules and the same messages, and hands
the values over as numpy arrays instead of CSV text: for every value,
``"%f" % v`` is the CSV's text for it.
"""

import datetime as _datetime
import os as _os
import warnings as _warnings

import numpy as _numpy

from . import _kalvero

__all__ = ["read", "Table", "Error", "ConversionWarning", "UncalibratedChannelWarning"]


class Error(Exception):
    """A WOD file or calibration file that kalvero rejects; the text is the command line's."""


class ConversionWarning(UserWarning):
    """A warning of the conversion, such as "Channel 21 redefined."."""


class UncalibratedChannelWarning(ConversionWarning):
    """A written channel that no requested section calibrates: "Uncalibrated channel NN"."""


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

    __slots__ = ("time", "values", "names", "units", "channels", "start", "end")

    def __init__(self, time, values, names, units, channels, start, end):
        self.time = time
        self.values = values
        self.names = names
        self.units = units
        self.channels = channels
        self.start = start
        self.end = end

    def __len__(self):
        return len(self.time)

    def __repr__(self):
        return "<kalvero.Table: %d records x %d columns>" % (len(self.time), len(self.names))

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


def _path(value, what):
    try:
        return _os.fsencode(_os.fspath(value))
    except TypeError:
        raise TypeError("%s must be a str or an os.PathLike, not %s" % (what, type(value).__name__))


def _subsystems(subsystems):
    names = [subsystems] if isinstance(subsystems, (str, bytes)) else list(subsystems)
    if not names:
        raise ValueError("No subsystem names specified.")
    if len(names) > _kalvero.max_subsystems:
        raise ValueError("Too many subsystems specified.")
    return [n if isinstance(n, bytes) else str(n).encode("utf-8", "surrogateescape") for n in names]


def _pick(pick):
    if pick is None:
        return b"", False
    if isinstance(pick, str):
        text = pick
    else:
        numbers = []
        for channel in pick:
            if isinstance(channel, bool) or not isinstance(channel, (int, _numpy.integer)):
                raise ValueError("Invalid channel %r: give channel numbers from 0 to 255." % (channel,))
            if not 0 <= int(channel) <= 255:
                raise ValueError("Invalid channel %d: give channel numbers from 0 to 255." % channel)
            numbers.append("%X" % int(channel))
        text = ",".join(numbers)
    if not _kalvero.check_pick_list(text):
        raise ValueError(
            "Invalid channel list %s: give hexadecimal channel numbers and ranges, such as 10,1A-1F."
            % text
        )
    return text.encode("ascii"), True


def _seconds(value, rounding):
    """Seconds since 1970 for a time argument; rounding(fraction) picks the whole second."""
    if isinstance(value, bool):
        raise ValueError("Invalid time %r: give seconds, a datetime or a datetime64." % (value,))
    if isinstance(value, (int, _numpy.integer)):
        return int(value)
    if isinstance(value, str):
        seconds = _kalvero.parse_time(value)
        if seconds is None:
            raise ValueError(
                "Invalid time %s: give seconds since 1970 or YYYY-MM-DDTHH:MM:SS in UTC." % value
            )
        return seconds
    if isinstance(value, _datetime.datetime):
        if value.tzinfo is None:
            value = value.replace(tzinfo=_datetime.timezone.utc)
        delta = value - _datetime.datetime(1970, 1, 1, tzinfo=_datetime.timezone.utc)
        return rounding(delta.days * 86400 + delta.seconds, delta.microseconds, 1000000)
    if isinstance(value, _numpy.datetime64):
        if _numpy.isnat(value):
            raise ValueError("Invalid time NaT: give a time.")
        nanoseconds = int(value.astype("datetime64[ns]").astype(_numpy.int64))
        return rounding(nanoseconds // 1000000000, nanoseconds % 1000000000, 1000000000)
    raise ValueError("Invalid time %r: give seconds, a str, a datetime or a datetime64." % (value,))


def _up(whole, part, unit):
    return whole + (1 if part > 0 else 0)


def _down(whole, part, unit):
    return whole


def read(path, subsystems, calibration="RUDCOEFX", *, pick=None, begin=None, end=None,
         raw=False, check_length=False, threads=None):
    """Read a WOD file into a Table, as ``kalvero`` would convert it.

    path, calibration  the WOD file and the calibration file (str or os.PathLike)
    subsystems         the calibration sections to use: a str, or a sequence of 1 to 9
    pick               the columns: a list as --pick takes ("10,1A-1F") or an
                       iterable of channel numbers; the file's order and repeats kept
    begin, end         only the records whose time stamp t has begin <= t <= end:
                       seconds (int), a str as --begin takes, a datetime.datetime
                       (naive ones are UTC) or a numpy.datetime64
    raw                raw counts (uint16) instead of calibrated values
    check_length       reject a file whose length does not match its header, as -l
    threads            threads for a long file, 1 to 64 (None: as the processors allow)

    Warnings come as warnings.warn, "Uncalibrated channel NN" as
    UncalibratedChannelWarning. A file that cannot be opened or read raises
    OSError (FileNotFoundError, PermissionError, ...), a rejected header or
    calibration file kalvero.Error, a bad argument ValueError; each with the
    command line's text. The interpreter's other threads run meanwhile.
    """
    wod_path = _path(path, "path")
    calibration_path = _path(calibration, "calibration")
    names = _subsystems(subsystems)
    pick_text, picked = _pick(pick)
    low = -(2**63) if begin is None else _seconds(begin, _up)
    high = 2**63 - 1 if end is None else _seconds(end, _down)
    if low > high:
        raise ValueError("Invalid time window: the beginning is after the end.")
    if threads is None:
        thread_count = 0
    elif (isinstance(threads, bool) or not isinstance(threads, (int, _numpy.integer))
          or not 1 <= threads <= _kalvero.max_threads):
        raise ValueError(
            "Invalid thread count %s: give a whole number from 1 to %d." % (threads, _kalvero.max_threads)
        )
    else:
        thread_count = int(threads)
    # Times beyond 64 bits hold every record on their side, as the widest do.
    low = max(low, -(2**63))
    high = min(high, 2**63 - 1)
    ok, warning_lines, payload = _kalvero.read_file(
        wod_path, names, calibration_path, pick_text, picked, low, high, bool(raw),
        bool(check_length), thread_count)
    for line in warning_lines:
        text = _text(line)
        category = (UncalibratedChannelWarning if text.startswith("Uncalibrated channel")
                    else ConversionWarning)
        _warnings.warn(text, category, stacklevel=2)
    if not ok:
        message, error_number, file, bad_argument = payload
        if bad_argument:
            raise ValueError(message)
        if error_number:
            raise OSError(error_number, message, _os.fsdecode(file or wod_path))
        raise Error(message)
    time, values, names_bytes, units_bytes, channels, start, end_time = payload
    return Table(time, values, [_text(n) for n in names_bytes], [_text(u) for u in units_bytes],
                 channels, start, end_time)
