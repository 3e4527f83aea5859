from typing import Iterable, Optional, Sequence, Union

import dask.dataframe

from . import _Path, _Time

def read(
    paths: Sequence[_Path],
    subsystems: Union[str, Sequence[str]],
    calibration: _Path = "RUDCOEFX",
    *,
    pick: Optional[Union[str, Iterable[int]]] = None,
    begin: Optional[_Time] = None,
    end: Optional[_Time] = None,
    raw: bool = False,
    check_length: bool = False,
    threads: Optional[int] = 1,
    derive: Optional[_Path] = None,
) -> dask.dataframe.DataFrame: ...

def convert(
    paths: Sequence[_Path],
    directory: _Path,
    subsystems: Union[str, Sequence[str]],
    calibration: _Path = "RUDCOEFX",
    *,
    format: str = "netcdf",
    compress_level: Optional[int] = None,
    every: Optional[int] = None,
    pick: Optional[Union[str, Iterable[int]]] = None,
    begin: Optional[_Time] = None,
    end: Optional[_Time] = None,
    raw: bool = False,
    check_length: bool = False,
    threads: Optional[int] = 1,
) -> list[str]: ...
