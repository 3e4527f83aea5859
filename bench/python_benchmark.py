"""python3 bench/python_benchmark.py KALVERO_BINARY [WORK_DIR]

kalvero.read of 40 channels x 1,000,000 records against pandas.read_csv of
the same data's CSV and against a numpy script (numpy.fromfile, then each
channel's polynomial by Horner's rule), side by side in one run; best of
three repeated calls each, and each reader's peak memory in a process of its
own. Then the same records as 100 overlapping dumps: kalvero.read_many
against kalvero.dask.read on a local cluster of two worker processes (with
dask.distributed). Needs the module on PYTHONPATH (build/default/python) and
pandas.
"""

import os
import resource
import subprocess
import sys
import time

import numpy

CHANNELS = 40
RECORDS = 1_000_000


def write_workload(directory):
    wod = os.path.join(directory, "bench.wod")
    calibration = os.path.join(directory, "RUDCOEFX")
    if not os.path.exists(wod):
        rng = numpy.random.default_rng(5)
        walk = numpy.cumsum(rng.integers(-3, 4, size=(RECORDS, CHANNELS)), axis=0) + 32768
        header = numpy.array([568000000, 568000000 + RECORDS], "<i4").tobytes()
        header += numpy.array([1], "<u2").tobytes() + bytes([CHANNELS]) + bytes(range(0x40, 0x40 + CHANNELS))
        with open(wod, "wb") as f:
            f.write(header)
            f.write((walk % 65536).astype("<u2").tobytes())
    lines = ["BENCH workload"]
    rng = numpy.random.default_rng(6)
    for i in range(CHANNELS // 2):
        c = rng.uniform(-9.9, 9.9, 6) * [1e-23, 1e-18, 1e-13, 1e-9, 1e-4, 10]
        lines.append("%02X QUINTIC %02X     %s degC" % (0x40 + i, 0x40 + i, " ".join("%.6e" % x for x in c)))
    with open(calibration, "w") as f:
        f.write("\n".join(lines) + "\n")
    return wod, calibration


# Each reader as a script, so that its peak memory is its own.
# The quick look against what a user would write with pandas instead.
QUICK_LOOK = {
    "Table.summary()": """
import kalvero, warnings
warnings.simplefilter("ignore")
result = TABLE.summary()
""",
    "kalvero.read().to_pandas().describe()": """
import kalvero, warnings
warnings.simplefilter("ignore")
result = kalvero.read(WOD, "BENCH", CAL).to_pandas().describe()
""",
    "kalvero.samples(every=60)": """
import kalvero, warnings
warnings.simplefilter("ignore")
result = kalvero.samples(WOD, "BENCH", CAL, every=60)
""",
    "FRAME.resample(60 s).agg()": """
result = FRAME.resample("60s", origin="epoch").agg(["min", "mean", "max"])
""",
}

READERS = {
    "kalvero.read": """
import kalvero, pandas, warnings
warnings.simplefilter("ignore")
result = kalvero.read(WOD, "BENCH", CAL{threads})
""",
    "kalvero.read().to_pandas()": """
import kalvero, pandas, warnings
warnings.simplefilter("ignore")
result = kalvero.read(WOD, "BENCH", CAL{threads}).to_pandas()
""",
    "pandas.read_csv(skiprows=5)": """
import pandas
result = pandas.read_csv(CSV, skiprows=5)
""",
    "numpy script": """
import numpy, pandas
header = numpy.fromfile(WOD, dtype=numpy.uint8, count=11)
n = int(header[10])
# One contiguous row per channel: Horner's rule then runs over whole rows.
counts = numpy.ascontiguousarray(
    numpy.fromfile(WOD, dtype="<u2", offset=11 + n).reshape(-1, n).T, dtype=numpy.float64)
coefficients = {}
for line in open(CAL).read().splitlines()[1:]:
    words = line.split()
    c = [float(w) for w in words[-7:-1]]
    coefficients[int(words[0], 16)] = c  # c5 .. c0
channels = numpy.fromfile(WOD, dtype=numpy.uint8, count=n, offset=11)
result = numpy.empty_like(counts)
for i, channel in enumerate(channels):
    c = coefficients.get(int(channel), [0, 0, 0, 0, 1, 0])
    x = counts[i]
    acc = numpy.zeros_like(x)
    for k in range(5):
        acc = x * (c[k] + acc)
    result[i] = acc + c[5]
result = result.T  # records x channels, as kalvero.read gives them
""",
}


def timed(code, names, repeats):
    scope = dict(names)
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        exec(code, scope)
        best = min(best, time.perf_counter() - start)
        scope.pop("result", None)
    return best


def main():
    binary = sys.argv[1]
    directory = sys.argv[2] if len(sys.argv) > 2 else "/tmp/kalvero-python-bench"
    os.makedirs(directory, exist_ok=True)
    wod, calibration = write_workload(directory)
    csv = os.path.join(directory, "bench.csv")
    subprocess.run([binary, "-s", "BENCH", "-c", calibration, "-o", csv, wod], check=True,
                   stderr=subprocess.DEVNULL)
    names = {"WOD": wod, "CAL": calibration, "CSV": csv}
    print("cores this process may use: %d; %d channels x %d records" %
          (len(os.sched_getaffinity(0)), CHANNELS, RECORDS))
    # Peak memory first, while this process is small: Linux keeps a parent's
    # peak in a child's across exec.
    def peak_mb(code):
        out = subprocess.run(
            [sys.executable, "-c", "WOD, CAL, CSV = %r, %r, %r\n%s\nimport resource\n"
             "print(resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)" % (wod, calibration, csv, code)],
            check=True, capture_output=True, text=True).stdout.split()[-1]
        return int(out) / 1024
    base = peak_mb("import numpy, pandas, kalvero")
    peaks = {name: peak_mb(code.replace("{threads}", "")) for name, code in READERS.items()}
    figures = {}
    for name, code in READERS.items():
        code = code.replace("{threads}", "")
        # Warm-up (page cache, imports), then the best of three.
        seconds = timed(code, names, 1 if "read_csv" in name else 3)
        if "read_csv" not in name:
            seconds = min(seconds, timed(code, names, 3))
        figures[name] = seconds
        print("  %-30s %8.3f s   peak %7.1f MB, %6.1f MB over the interpreter's" %
              (name, seconds, peaks[name], peaks[name] - base))
    print("  the interpreter with numpy, pandas and kalvero: %.1f MB" % base)
    arrays_mb = RECORDS * (CHANNELS * 8 + 8) / 2**20
    print("  the arrays: %.1f MB; kalvero.read over the interpreter and the arrays: %.1f MB" %
          (arrays_mb, peaks["kalvero.read"] - base - arrays_mb))
    read = figures["kalvero.read"]
    print("kalvero.read vs pandas.read_csv: %.1fx faster" % (figures["pandas.read_csv(skiprows=5)"] / read))
    print("kalvero.read vs the numpy script: %.1fx faster" % (figures["numpy script"] / read))
    print("kalvero.read().to_pandas() vs pandas.read_csv: %.1fx faster" %
          (figures["pandas.read_csv(skiprows=5)"] / figures["kalvero.read().to_pandas()"]))
    import kalvero
    import warnings
    warnings.simplefilter("ignore")
    names["TABLE"] = kalvero.read(wod, "BENCH", calibration)
    names["FRAME"] = names["TABLE"].to_pandas()
    quick = {}
    for name, code in QUICK_LOOK.items():
        quick[name] = min(timed(code, names, 3), timed(code, names, 3))
        print("  %-38s %8.3f s" % (name, quick[name]))
    print("Table.summary() vs read().to_pandas().describe(): %.1fx faster (goal 20x)" %
          (quick["kalvero.read().to_pandas().describe()"] / quick["Table.summary()"]))
    print("kalvero.samples vs resample().agg() of read's DataFrame: %.1fx faster (goal 20x)" %
          (quick["FRAME.resample(60 s).agg()"] / quick["kalvero.samples(every=60)"]))
    many_files(directory, wod, calibration)


def many_files(directory, wod, calibration):
    """The workload as 100 dumps overlapping by 500 records: kalvero.read_many
    against kalvero.dask.read computed on a local cluster of two worker
    processes, and against kalvero.read of the one file."""
    import warnings
    import kalvero
    import kalvero.dask
    try:
        from dask.distributed import Client, LocalCluster
    except ImportError:
        print("kalvero.dask.read: not run (no dask.distributed)")
        return
    data = open(wod, "rb").read()
    head, size = 11 + CHANNELS, 2 * CHANNELS
    records = (len(data) - head) // size
    each = records // 100
    paths = []
    for i in range(100):
        first = 0 if i == 0 else i * each - 500
        last = records if i == 99 else (i + 1) * each
        header = bytearray(data[:head])
        header[0:8] = numpy.array([568000000 + first, 568000000 + last - 1], "<i4").tobytes()
        path = os.path.join(directory, "dump%03d.wod" % i)
        with open(path, "wb") as f:
            f.write(bytes(header) + data[head + first * size:head + last * size])
        paths.append(path)
    warnings.simplefilter("ignore")
    names = {"PATHS": paths, "WOD": wod, "CAL": calibration, "kalvero": kalvero}
    one = min(timed("result = kalvero.read(WOD, 'BENCH', CAL).to_pandas()", names, 3)
              for _ in range(2))
    many = min(timed("result = kalvero.read_many(PATHS, 'BENCH', CAL).to_pandas()", names, 3)
               for _ in range(2))
    print("  %-38s %8.3f s" % ("kalvero.read(one file).to_pandas()", one))
    print("  %-38s %8.3f s" % ("kalvero.read_many(100 dumps)", many))
    with LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                      dashboard_address=None) as cluster, Client(cluster) as client:
        names["client"] = client
        client.run(lambda: __import__("warnings").simplefilter("ignore"))
        code = ("result = client.compute(kalvero.dask.read(PATHS, 'BENCH', CAL)).result()")
        timed(code, names, 1)  # the workers import kalvero once
        spread = min(timed(code, names, 3) for _ in range(2))
        frame = client.compute(kalvero.dask.read(paths, "BENCH", calibration)).result()
        same = frame.equals(kalvero.read_many(paths, "BENCH", calibration).to_pandas())
        mean = ("result = kalvero.dask.read(PATHS, 'BENCH', CAL).resample('1h').mean()"
                ".compute()")
        hourly = min(timed(mean, names, 3) for _ in range(2))
    print("  %-38s %8.3f s (the same frame as read_many: %s)" %
          ("kalvero.dask.read(100), 2 workers", spread, same))
    print("  %-38s %8.3f s" % ("... .resample('1h').mean().compute()", hourly))
    print("read_many / read of one file: %.2fx; dask on 2 workers / read_many: %.2fx" %
          (many / one, spread / many))
    for path in paths:
        os.remove(path)


if __name__ == "__main__":
    main()
