# The Python module: on when an interpreter with numpy and its development
# files, and pybind11, are found. The first python3 on PATH may be another
# interpreter without numpy, so each candidate is asked in turn; nothing here
# ever fails the configure.
set(KALVERO_PYTHON AUTO CACHE STRING "Build the Python module: ON, OFF or AUTO (when found)")
set_property(CACHE KALVERO_PYTHON PROPERTY STRINGS AUTO ON OFF)
set(kalvero_python_reason "")
set(kalvero_python_found FALSE)
if(KALVERO_PYTHON STREQUAL "OFF")
  set(kalvero_python_reason "KALVERO_PYTHON is OFF")
elseif(KALVERO_SANITIZE OR KALVERO_TSAN OR KALVERO_FUZZ)
  set(kalvero_python_reason "an instrumented build cannot be loaded by the interpreter")
else()
  set(candidates)
  if(Python_EXECUTABLE)
    list(APPEND candidates ${Python_EXECUTABLE})
  endif()
  find_program(path_python3 NAMES python3 NO_CACHE)
  list(APPEND candidates ${path_python3} /usr/bin/python3)
  list(REMOVE_DUPLICATES candidates)
  set(chosen "")
  foreach(candidate IN LISTS candidates)
    if(EXISTS "${candidate}")
      execute_process(
        COMMAND "${candidate}" -c "import numpy, sysconfig, os; print(os.path.exists(os.path.join(sysconfig.get_paths()['include'], 'Python.h')))"
        OUTPUT_VARIABLE has_headers RESULT_VARIABLE status ERROR_QUIET
        OUTPUT_STRIP_TRAILING_WHITESPACE)
      if(status EQUAL 0 AND has_headers STREQUAL "True")
        set(chosen "${candidate}")
        break()
      endif()
    endif()
  endforeach()
  if(chosen STREQUAL "")
    set(kalvero_python_reason
        "no python3 with numpy and its development files (Debian: python3-dev python3-numpy)")
  else()
    set(Python_EXECUTABLE "${chosen}")
    find_package(Python 3 COMPONENTS Interpreter Development.Module NumPy QUIET)
    if(NOT Python_FOUND)
      set(kalvero_python_reason "${chosen} has numpy, but CMake found no development files for it")
    else()
      # pybind11 takes the interpreter found above instead of searching again.
      set(PYBIND11_FINDPYTHON ON)
      find_package(pybind11 CONFIG QUIET)
      if(NOT pybind11_FOUND)
        set(kalvero_python_reason "pybind11 was not found (Debian: pybind11-dev)")
      else()
        set(kalvero_python_found TRUE)
      endif()
    endif()
  endif()
endif()
if(KALVERO_PYTHON STREQUAL "ON" AND NOT kalvero_python_found)
  message(WARNING "The Python module is asked for but left out: ${kalvero_python_reason}")
endif()

if(kalvero_python_found)
  # Where Debian's python3 imports it: the version's tree under a local
  # prefix such as /usr/local; the Debian package moves it to Debian's own,
  # lib/python3/dist-packages (packaging/python_location.cmake).
  if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    set(KALVERO_PYTHON_DIR "lib/python3/dist-packages")
  else()
    set(KALVERO_PYTHON_DIR "lib/python${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}/dist-packages")
  endif()
  message(STATUS "Python module: for ${Python_EXECUTABLE} (${Python_VERSION}), installed into "
                 "${CMAKE_INSTALL_PREFIX}/${KALVERO_PYTHON_DIR}/kalvero")
  pybind11_add_module(kalvero_python MODULE NO_EXTRAS src/python/module.cpp
                    src/python/follow_module.cpp)
  set_target_properties(kalvero_python PROPERTIES OUTPUT_NAME _kalvero
                        LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/python/kalvero)
  target_link_libraries(kalvero_python PRIVATE kalvero_netcdf)
  set_property(TARGET kalvero_core kalvero_netcdf PROPERTY POSITION_INDEPENDENT_CODE ON)
  foreach(file __init__.py __init__.pyi dask.py dask.pyi py.typed)
    configure_file(src/python/kalvero/${file} ${CMAKE_BINARY_DIR}/python/kalvero/${file} COPYONLY)
  endforeach()
  install(TARGETS kalvero_python LIBRARY DESTINATION ${KALVERO_PYTHON_DIR}/kalvero)
  install(FILES src/python/kalvero/__init__.py src/python/kalvero/__init__.pyi
                src/python/kalvero/dask.py src/python/kalvero/dask.pyi
                src/python/kalvero/py.typed
          DESTINATION ${KALVERO_PYTHON_DIR}/kalvero)
else()
  message(STATUS "Python module: left out (${kalvero_python_reason})")
endif()
