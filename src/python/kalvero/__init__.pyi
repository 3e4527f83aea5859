import datetime
import os
from typing import Iterable, Iterator, Optional, Sequence, Union

import numpy
import numpy.typing
import pandas
import xarray

_Path = Union[str, os.PathLike[str]]
_Time = Union[int, str, datetime.datetime, numpy.datetime64]

class Error(Exception): ...

class ArchiveError(Error):
    written: list[str]
    failed: dict[str, str]
class ConversionWarning(UserWarning): ...
class UncalibratedChannelWarning(ConversionWarning): ...
class MissingSectionWarning(ConversionWarning): ...
class EmptyWindowWarning(ConversionWarning): ...
class OverlapWarning(ConversionWarning): ...
class GapWarning(ConversionWarning): ...
class PhaseWarning(ConversionWarning): ...

__version__: str

class Table:
    time: numpy.typing.NDArray[numpy.int64]
    values: numpy.typing.NDArray[Union[numpy.float64, numpy.uint16]]
    names: list[str]
    units: list[str]
    channels: numpy.typing.NDArray[numpy.uint8]
    start: int
    end: int
    def __len__(self) -> int: ...
    @property
    def events(self) -> Optional[pandas.DataFrame]: ...
    def summary(self) -> pandas.DataFrame: ...
    def to_pandas(self) -> pandas.DataFrame: ...
    def to_xarray(self) -> "xarray.Dataset": ...

def read(
    path: _Path,
    subsystems: Union[str, Sequence[str]],
    calibration: _Path = "RUDCOEFX",
    *,
    pick: Optional[Union[str, Iterable[int]]] = None,
    begin: Optional[_Time] = None,
    end: Optional[_Time] = None,
    raw: bool = False,
    check_length: bool = False,
    threads: Optional[int] = None,
    limits: Optional[_Path] = None,
) -> Table: ...

def read_many(
    paths: Sequence[_Path],
    subsystems: Union[str, Sequence[str]],
    calibration: _Path = "RUDCOEFX",
    *,
    pick: Optional[Union[str, Iterable[int]]] = None,
    begin: Optional[_Time] = None,
    end: Optional[_Time] = None,
    raw: bool = False,
    check_length: bool = False,
    threads: Optional[int] = None,
    limits: Optional[_Path] = None,
) -> Table: ...

def samples(
    path: _Path,
    subsystems: Union[str, Sequence[str]],
    calibration: _Path = "RUDCOEFX",
    *,
    every: int,
    pick: Optional[Union[str, Iterable[int]]] = None,
    begin: Optional[_Time] = None,
    end: Optional[_Time] = None,
    raw: bool = False,
    check_length: bool = False,
    threads: Optional[int] = None,
) -> pandas.DataFrame: ...

def follow(
    path: _Path,
    subsystems: Union[str, Sequence[str]],
    calibration: _Path = "RUDCOEFX",
    *,
    pick: Optional[Union[str, Iterable[int]]] = None,
    begin: Optional[_Time] = None,
    end: Optional[_Time] = None,
    raw: bool = False,
    until: Optional[_Time] = None,
    idle: Optional[float] = None,
    poll: Optional[float] = None,
) -> Iterator[pandas.DataFrame]: ...

def convert(
    path: _Path,
    output: _Path,
    subsystems: Union[str, Sequence[str]],
    calibration: _Path = "RUDCOEFX",
    *,
    format: Optional[str] = None,
    compress_level: Optional[int] = None,
    every: Optional[int] = None,
    pick: Optional[Union[str, Iterable[int]]] = None,
    begin: Optional[_Time] = None,
    end: Optional[_Time] = None,
    raw: bool = False,
    check_length: bool = False,
    threads: Optional[int] = None,
) -> _Path: ...
