# Removes what cmake --install wrote, as listed in its manifest, with what
# python3 compiled beside the module and the directories that leaves empty:
#   cmake -DMANIFEST=build/default/install_manifest.txt -P cmake/uninstall.cmake
# (the target "uninstall" of a build tree runs this on its own manifest).
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "No install manifest ${MANIFEST}: nothing was installed from this build")
endif()
file(STRINGS "${MANIFEST}" installed)
set(directories)
foreach(file IN LISTS installed)
  if(EXISTS "${file}" OR IS_SYMLINK "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
  endif()
  get_filename_component(directory "${file}" DIRECTORY)
  list(APPEND directories "${directory}")
endforeach()
list(REMOVE_DUPLICATES directories)
# Deepest first, so that a directory emptied of its subdirectories goes too.
list(SORT directories ORDER DESCENDING)
foreach(directory IN LISTS directories)
  # Only the project's own directories, each named kalvero or inside one
  # (share/doc/kalvero/examples); never a shared one such as bin/.
  if(NOT directory MATCHES "/kalvero(/|$)")
    continue()
  endif()
  get_filename_component(name "${directory}" NAME)
  if(name STREQUAL "kalvero" AND EXISTS "${directory}/__pycache__")
    message(STATUS "Removing ${directory}/__pycache__")
    file(REMOVE_RECURSE "${directory}/__pycache__")
  endif()
  file(GLOB left "${directory}/*")
  if(NOT left AND IS_DIRECTORY "${directory}")
    file(REMOVE_RECURSE "${directory}")
  endif()
  # Its parent, when it is the project's and left empty (share/doc/kalvero).
  get_filename_component(parent "${directory}" DIRECTORY)
  file(GLOB left "${parent}/*")
  if(NOT left AND parent MATCHES "/kalvero$" AND IS_DIRECTORY "${parent}")
    file(REMOVE_RECURSE "${parent}")
  endif()
endforeach()
