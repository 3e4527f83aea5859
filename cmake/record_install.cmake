# Run last by cmake --install (and the install target): adds each file this
# install put in place, with its SHA-256, to the build tree's record of what
# it installed, which the uninstall target reads. cmake's own
# install_manifest.txt cannot serve: every install rewrites it, CPack's too
# (with the package's /usr paths), and it leaves DESTDIR out of its paths.
# KALVERO_INSTALL_MANIFEST, given to the install script with -D, names
# another record.
set(kalvero_destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
# CPack staging a package installs nothing: its files are the package's.
if(kalvero_destination MATCHES "/_CPack_Packages/")
  return()
endif()
if(NOT KALVERO_INSTALL_MANIFEST)
  set(KALVERO_INSTALL_MANIFEST "${kalvero_install_record}")
endif()
# One line per file: its SHA-256 (or "symlink"), a blank, its path as placed,
# DESTDIR included. An earlier install's lines stay, but for the files this
# one placed again.
set(kalvero_recorded)
if(EXISTS "${KALVERO_INSTALL_MANIFEST}")
  file(STRINGS "${KALVERO_INSTALL_MANIFEST}" kalvero_recorded)
endif()
set(kalvero_placed)
foreach(kalvero_file IN LISTS CMAKE_INSTALL_MANIFEST_FILES)
  string(REGEX REPLACE "//+" "/" kalvero_file "$ENV{DESTDIR}/${kalvero_file}")
  list(APPEND kalvero_placed "${kalvero_file}")
endforeach()
set(kalvero_record "")
foreach(kalvero_line IN LISTS kalvero_recorded)
  string(FIND "${kalvero_line}" " " kalvero_blank)
  math(EXPR kalvero_blank "${kalvero_blank} + 1")
  string(SUBSTRING "${kalvero_line}" ${kalvero_blank} -1 kalvero_file)
  list(FIND kalvero_placed "${kalvero_file}" kalvero_again)
  if(kalvero_again EQUAL -1)
    string(APPEND kalvero_record "${kalvero_line}\n")
  endif()
endforeach()
foreach(kalvero_file IN LISTS kalvero_placed)
  if(IS_SYMLINK "${kalvero_file}")
    set(kalvero_hash symlink)
  else()
    file(SHA256 "${kalvero_file}" kalvero_hash)
  endif()
  string(APPEND kalvero_record "${kalvero_hash} ${kalvero_file}\n")
endforeach()
file(WRITE "${KALVERO_INSTALL_MANIFEST}" "${kalvero_record}")
message(STATUS "Recorded in ${KALVERO_INSTALL_MANIFEST}")
