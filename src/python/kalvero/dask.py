"""WOD files as one dask DataFrame, or converted on a dask cluster.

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

``kalvero.dask.convert(paths, directory, subsystems, ...)`` converts each
file of an archive into a file of its own in directory, one task per file on
the caller's dask scheduler.
"""

import errno as _errno
import os as _os
import warnings as _warnings

import kalvero as _kalvero
from kalvero import _kalvero as _library

__all__ = ["read", "convert"]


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
         raw=False, check_length=False, threads=1, derive=None):
    """The WOD files as one ``dask.dataframe.DataFrame`` with a UTC DatetimeIndex.

    paths   the WOD files, in any order (a sequence of str or os.PathLike);
            the other arguments are kalvero.read's (begin and end as whole
            seconds or anything read takes), threads per partition's read
            (1: the workers are the parallelism); derive is refused
            (ValueError) for now.
    One partition per file (files that start at the same second share one),
    in time order; divisions are the start times and the last record's time.
    The files are checked here as read_many checks them (one channel set and
    one interval, or the same message), and every warning is given here,
    once: the calibration's, and of files out of phase, overlaps that differ
    and gaps. The records are read on the workers.
    """
    import dask
    import dask.dataframe as dd
    import pandas

    # A partition's first record would not see the record before it (prev, dt).
    if derive is not None:
        raise ValueError("kalvero.dask.read does not take derive yet: read the files with "
                         "kalvero.read_many(..., derive=PATH).")
    given, encoded = _kalvero._paths(paths)
    check = _kalvero._flag(check_length, "check_length")
    # The window's whole-second bounds as a run takes them; the bounds are not
    # checked against each other here, and name themselves by their seconds.
    low = None if begin is None else _library.first_stamp_from(
        _kalvero._decimal_text(_kalvero._instant(begin, "begin")))
    high = None if end is None else _library.last_stamp_until(
        _kalvero._decimal_text(_kalvero._instant(end, "end")))
    ok, warning_lines, failure = _library.check_series(encoded, check, low, high)
    if not ok:
        _kalvero._raise_failure(failure, given, encoded, {})
    for kind, line in warning_lines:
        _warnings.warn(_kalvero._text(line),
                       _kalvero._WARNING_CLASSES.get(kind, _kalvero.ConversionWarning),
                       stacklevel=2)
    described = []
    for path, name in zip(given, encoded):
        start, records, interval = _describe(name, path, check)
        if records > 0:
            described.append((start, name, path, start + (records - 1) * interval))
    # In the series' order, as the merge orders them.
    order = _library.merge_order([f[0] for f in described], [f[1] for f in described])
    files = [described[i] for i in order]
    arguments = dict(subsystems=subsystems, calibration=calibration, pick=pick, raw=raw,
                     check_length=check_length, threads=threads)
    # The header's checks and the columns, as read_many gives them: an empty
    # frame of the right columns and types, read here from the first record.
    if not files:
        empty = _at_callers_line(lambda: _kalvero.read_many(given, **arguments).to_pandas())
        return dd.from_pandas(empty, npartitions=1)
    starts = sorted({f[0] for f in files})
    last = max(f[3] for f in files)
    # The columns and their types from the first record, with the
    # calibration's warnings, once.
    meta = _at_callers_line(lambda: _kalvero.read(files[0][2], begin=files[0][0], end=files[0][0],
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
        reaching = [f[2] for f in files if f[0] <= stop and f[3] >= start]
        parts.append(dask.delayed(_partition)(reaching, arguments, first, final))
        divisions.append(pandas.Timestamp(first, unit="s", tz="UTC"))
        closing = final
    if not parts:
        return dd.from_pandas(meta, npartitions=1)
    divisions.append(pandas.Timestamp(closing, unit="s", tz="UTC"))
    return dd.from_delayed(parts, meta=meta, divisions=divisions, verify_meta=False)


# The length check's warning of one file, and as a series names its file.
_LENGTH_WARNING = "WOD length error: "
_NAMED_LENGTH_WARNING = "WOD length error in file %s: "


def _convert_one(path, output, arguments):
    """One file converted on a worker: (True, output, warnings) or (False, message, warnings)."""
    with _warnings.catch_warnings(record=True) as caught:
        _warnings.simplefilter("always", _kalvero.ConversionWarning)
        try:
            _kalvero.convert(path, output, **arguments)
            done = (True, output)
        except (_kalvero.Error, OSError, ValueError) as failure:
            done = (False, str(failure))
    given = []
    for found in caught:
        if issubclass(found.category, _kalvero.ConversionWarning):
            text = str(found.message)
            # Among an archive's warnings, the file it is of.
            if text.startswith(_LENGTH_WARNING):
                text = (_NAMED_LENGTH_WARNING % _os.fsdecode(path)) + text[len(_LENGTH_WARNING):]
            given.append((found.category, text))
    return done + (given,)


def convert(paths, directory, subsystems, calibration="RUDCOEFX", *, format="netcdf",
            compress_level=None, every=None, pick=None, begin=None, end=None, raw=False,
            check_length=False, threads=1):
    """Convert each WOD file into directory, one dask task per file.

    paths      the WOD files (a sequence of str or os.PathLike); each is written
               into directory under its own name with the format's ending
               (wd260601 -> DIRECTORY/wd260601.nc; .csv, .csv.gz, .csv.zst)
    format     "netcdf", "csv", "csv.gz" or "csv.zst"
    The other arguments are kalvero.convert's (threads per task: 1, the
    workers being the parallelism). The tasks run on the caller's dask
    scheduler (a dask.distributed client's cluster where one is made). An
    output onto a file of paths or the calibration file, or two outputs onto
    one file, are refused first, as the command line refuses them
    (kalvero.Error "Output file DIR/b.nc is the input file."), before any
    task runs. Every file is tried: returns the paths written, in the order
    of paths, when all are; otherwise raises kalvero.ArchiveError naming
    each file that failed and why, with the paths written as its written
    attribute. The conversion's warnings are given here, each once (the
    length check's naming its file).
    """
    import dask

    given, encoded = _kalvero._paths(paths)
    if not isinstance(format, str):
        raise TypeError("format must be a str, not %s" % type(format).__name__)
    _library.check_format(format)
    folder = _os.fspath(directory)
    if not _os.path.isdir(folder):
        raise _kalvero._os_error(_errno.ENOTDIR, "No such folder to write into: %s" % folder, folder)
    outputs = [_os.path.join(folder, _os.path.basename(_os.fspath(p)) + _library.format_suffix(format))
               for p in given]
    seen = {}
    for path, output in zip(given, outputs):
        if output in seen:
            raise ValueError("Files %s and %s would both be written to %s."
                             % (_os.fspath(seen[output]), _os.fspath(path), output))
        seen[output] = path
    # As a run guards its outputs, before any task runs: none onto a file of
    # the archive (another's input) or the calibration file, no two onto one.
    refused = _library.guard_outputs([_kalvero._path(o, "directory") for o in outputs], encoded,
                                     _kalvero._path(calibration, "calibration"))
    if refused:
        _kalvero._raise_failure(refused, given, encoded, {})
    arguments = dict(subsystems=subsystems, calibration=calibration, format=format,
                     compress_level=compress_level, every=every, pick=pick, begin=begin, end=end,
                     raw=raw, check_length=check_length, threads=threads)
    tasks = [dask.delayed(_convert_one, pure=False)(path, output, arguments)
             for path, output in zip(given, outputs)]
    results = dask.compute(*tasks)
    said = set()
    written = []
    failed = {}
    for path, (ok, what, found) in zip(given, results):
        for category, text in found:
            if (category, text) not in said:
                said.add((category, text))
                _warnings.warn(text, category, stacklevel=2)
        if ok:
            written.append(what)
        else:
            failed[_os.fspath(path)] = what
    if failed:
        raise _kalvero.ArchiveError(written, failed, len(given))
    return written
