"""WOD files as one dask DataFrame: one partition per file, read by kalvero.

``kalvero.dask.read(paths, subsystems, calibration, ...)`` gives the series
that ``kalvero.read_many`` gives, as a ``dask.dataframe.DataFrame`` whose
partitions any dask scheduler (a ``dask.distributed`` cluster too) computes:
the partition of a file holds the series' records from its first time stamp
up to the next file's, read on a worker by ``kalvero.read`` (or by
``read_many`` from the files that reach into it, where dumps overlap), so the
records of an overlap are those ``read_many`` keeps. The divisions are the
files' start times, known without reading a record. The files are checked
and their warnings given where the frame is made, once, as ``read_many``
gives them: the partitions warn of nothing again.
"""

import warnings as _warnings

import kalvero as _kalvero
from kalvero import _kalvero as _library

__all__ = ["read"]


def _describe(path, given, check_length):
    ok, payload = _library.describe_file(path, check_length)
    if not ok:
        _kalvero._raise_failure(payload, [given], [path], {})
    return payload


def _at_callers_line(make):
    """What make gives, its conversion warnings given at the line that called read."""
    with _warnings.catch_warnings(record=True) as caught:
        _warnings.simplefilter("always", _kalvero.ConversionWarning)
        made = make()
    for found in caught:
        if issubclass(found.category, _kalvero.ConversionWarning):
            _warnings.warn(found.message, found.category, stacklevel=3)
        else:
            _warnings.warn_explicit(found.message, found.category, found.filename, found.lineno)
    return made


def _partition(paths, arguments, begin, end):
    """One partition: the series' records from begin to end (whole seconds)."""
    import pandas

    window = dict(arguments, begin=begin, end=end)
    with _warnings.catch_warnings():
        # Every warning was given once where the frame was made; a
        # partition's window may fall in a gap.
        _warnings.simplefilter("ignore", _kalvero.ConversionWarning)
        if len(paths) == 1:
            table = _kalvero.read(paths[0], **window)
        else:
            table = _kalvero.read_many(paths, **window)
    frame = table.to_pandas()
    frame.index = pandas.DatetimeIndex(frame.index, name="Timestamp")
    return frame


def read(paths, subsystems, calibration="RUDCOEFX", *, pick=None, begin=None, end=None,
         raw=False, check_length=False, threads=1):
    """The WOD files as one ``dask.dataframe.DataFrame`` with a UTC DatetimeIndex.

    paths   the WOD files, in any order (a sequence of str or os.PathLike);
            the other arguments are kalvero.read's (begin and end as whole
            seconds or anything read takes), threads per partition's read
            (1: the workers are the parallelism).
    One partition per file (files that start at the same second share one),
    in time order; divisions are the start times and the last record's time.
    The files are checked here as read_many checks them (one channel set and
    one interval, or the same message), and every warning is given here,
    once: the calibration's, and of files out of phase, overlaps that differ
    and gaps. The records are read on the workers.
    """
    import math

    import dask
    import dask.dataframe as dd
    import pandas

    given, encoded = _kalvero._paths(paths)
    check = _kalvero._flag(check_length, "check_length")
    low = None if begin is None else math.ceil(_kalvero._instant(begin, "begin"))
    high = None if end is None else math.floor(_kalvero._instant(end, "end"))
    ok, warning_lines, failure = _library.check_series(
        encoded, check, -(2**63) if low is None else max(low, -(2**63)),
        2**63 - 1 if high is None else min(high, 2**63 - 1))
    if not ok:
        _kalvero._raise_failure(failure, given, encoded, {})
    for kind, line in warning_lines:
        _warnings.warn(_kalvero._text(line),
                       _kalvero._WARNING_CLASSES.get(kind, _kalvero.ConversionWarning),
                       stacklevel=2)
    files = []
    for path, name in zip(given, encoded):
        start, records, interval = _describe(name, path, check)
        if records > 0:
            files.append((start, name, len(files), path, start + (records - 1) * interval))
    arguments = dict(subsystems=subsystems, calibration=calibration, pick=pick, raw=raw,
                     check_length=check_length, threads=threads)
    # The header's checks and the columns, as read_many gives them: an empty
    # frame of the right columns and types, read here from the first record.
    if not files:
        empty = _at_callers_line(lambda: _kalvero.read_many(given, **arguments).to_pandas())
        return dd.from_pandas(empty, npartitions=1)
    files.sort()
    starts = sorted({f[0] for f in files})
    last = max(f[4] for f in files)
    # The columns and their types from the first record, with the
    # calibration's warnings, once.
    meta = _at_callers_line(lambda: _kalvero.read(files[0][3], begin=files[0][0], end=files[0][0],
                                                  **arguments).to_pandas().iloc[:0])
    parts = []
    divisions = []
    for i, start in enumerate(starts):
        stop = starts[i + 1] - 1 if i + 1 < len(starts) else last
        first, final = start, stop
        if low is not None:
            first = max(first, low)
        if high is not None:
            final = min(final, high)
        if first > final:
            continue
        # The files that reach into this span, in the series' order.
        reaching = [f[3] for f in files if f[0] <= stop and f[4] >= start]
        parts.append(dask.delayed(_partition)(reaching, arguments, first, final))
        divisions.append(pandas.Timestamp(first, unit="s", tz="UTC"))
        closing = final
    if not parts:
        return dd.from_pandas(meta, npartitions=1)
    divisions.append(pandas.Timestamp(closing, unit="s", tz="UTC"))
    return dd.from_delayed(parts, meta=meta, divisions=divisions, verify_meta=False)
