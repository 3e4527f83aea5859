#!/usr/bin/env bash
# Installs a build tree into fresh folders, with a record of its own, and
# checks that the uninstall removes exactly what the install put in place:
# nothing else, nothing the installs of this build tree recorded before, and
# whatever is installed on the machine plays no part. Exits 77 (skipped)
# where the case's tool is missing.
# Usage: uninstall_test.sh CASE BUILD_DIR SOURCE_DIR [PYTHON]
set -u
case_name=$1
build=$(realpath "$2")
source=$(realpath "$3")
python=${4:-}

work=$(mktemp -d)
record=$work/installed.txt
# cmake's own manifest and the build tree's record are the user's: put back
# as they were, and checked untouched.
manifest=$build/install_manifest.txt
tree_record=$build/kalvero_installed.txt
[[ -f $manifest ]] && cp -p "$manifest" "$work/manifest.kept"
tree_record_before=$(cat "$tree_record" 2>/dev/null || echo "(none)")
restore() {
  if [[ -f $work/manifest.kept ]]; then mv "$work/manifest.kept" "$manifest"; else rm -f "$manifest"; fi
  rm -rf "$work"
}
trap restore EXIT

fail() {
  echo "uninstall $case_name: $*"
  [[ -f $work/out ]] && { echo "--- uninstall said:"; cat "$work/out"; }
  exit 1
}
# The install script cmake --install runs, into PREFIX (DESTDIR as set).
install_into() {
  cmake -DCMAKE_INSTALL_PREFIX="$1" -DKALVERO_INSTALL_MANIFEST="$record" \
    -P "$build/cmake_install.cmake" >"$work/install.log" 2>&1 ||
    { cat "$work/install.log"; fail "the install failed"; }
}
# The uninstall target's script, on this test's record; what it said in out.
uninstall() {
  # Never remove a file outside this test's folder, whatever went wrong.
  grep -v " $work/" "$record" && fail "the record lists files outside $work"
  cmake -DMANIFEST="$record" -P "$source/cmake/uninstall.cmake" >"$work/out" 2>&1 ||
    fail "the uninstall failed"
}
# The files of kalvero left under a folder.
left_in() { find "$1" -mindepth 1 -path '*kalvero*' | sort; }
check_nothing_left() {
  local left
  left=$(left_in "$1")
  [[ -z $left ]] || fail "left after the uninstall: $left"
}
check_tree_record_untouched() {
  [[ $(cat "$tree_record" 2>/dev/null || echo "(none)") == "$tree_record_before" ]] ||
    fail "the build tree's own record changed"
}

prefix=$work/prefix
case $case_name in
  leaves_nothing_importable)
    [[ -n $python ]] || { echo "the Python module is not built"; exit 77; }
    install_into "$prefix"
    module=$(dirname "$(find "$prefix" -path '*/kalvero/__init__.py')")
    [[ -d $module ]] || fail "no module installed under $prefix"
    # As a user imports it: python3 writes its byte code beside the module.
    PYTHONPATH=$(dirname "$module") env -u PYTHONDONTWRITEBYTECODE "$python" -c "
import kalvero, sys
sys.exit(not kalvero.__file__.startswith('$module/'))" || fail "the installed module does not import"
    [[ -d $module/__pycache__ ]] || fail "python3 compiled nothing: the test shows nothing"
    uninstall
    # Whether anything under the prefix would import as kalvero (a module
    # installed elsewhere on the machine is no matter here).
    "$python" -c "
import importlib.machinery, sys
sys.exit(importlib.machinery.PathFinder.find_spec('kalvero', ['$(dirname "$module")']) is not None)" ||
      fail "kalvero still imports from $prefix after the uninstall"
    check_nothing_left "$prefix"
    [[ ! -e $record ]] || fail "the record is still there"
    ;;
  after_the_package_is_built)
    for tool in cpack dpkg-deb; do
      command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed"; exit 77; }
    done
    install_into "$prefix"
    before=$(cat "$record")
    # Building the package installs the tree again, into CPack's own folder.
    (cd "$build" && cpack -G DEB -B "$work/package") >"$work/cpack.log" 2>&1 ||
      { cat "$work/cpack.log"; fail "cpack failed"; }
    [[ $(cat "$record") == "$before" ]] || fail "building the package changed the record"
    check_tree_record_untouched
    uninstall
    check_nothing_left "$prefix"
    [[ -n $(find "$work/package" -name '*.deb') ]] || fail "the package itself is gone"
    ;;
  two_prefixes)
    install_into "$work/first"
    install_into "$work/second"
    uninstall
    check_nothing_left "$work/first"
    check_nothing_left "$work/second"
    ;;
  into_destdir)
    # Staged: the files are under DESTDIR, and only those are removed.
    DESTDIR=$work/stage install_into /usr/local
    [[ -f $work/stage/usr/local/bin/kalvero ]] || fail "nothing was staged"
    uninstall
    check_nothing_left "$work/stage"
    ;;
  leaves_a_changed_file)
    install_into "$prefix"
    readme=$prefix/share/doc/kalvero/README.md
    echo "a note of the user's" >>"$readme"
    uninstall
    [[ $(left_in "$prefix") == "$prefix/share/doc/kalvero"$'\n'"$readme" ]] ||
      fail "not exactly the changed file is left: $(left_in "$prefix")"
    grep -qxF "Left $readme: it is not the file that was installed (it changed since)." "$work/out" ||
      fail "no note of the file left"
    ;;
  leaves_a_file_a_package_owns)
    install_into "$prefix"
    owned=$prefix/bin/kalvero
    # dpkg as it answers where a package owns one of the files.
    mkdir -p "$work/bin"
    cat >"$work/bin/dpkg-query" <<EOF
#!/bin/sh
[ "\$1" = -S ] || exit 2
shift
status=1
for path; do
  if [ "\$path" = "$owned" ]; then echo "kalvero: \$path"; status=0; else echo "dpkg-query: no path found matching pattern \$path" >&2; fi
done
exit \$status
EOF
    chmod +x "$work/bin/dpkg-query"
    PATH=$work/bin:$PATH uninstall
    [[ $(left_in "$prefix") == "$owned" ]] || fail "not exactly the package's file is left: $(left_in "$prefix")"
    grep -qxF "Left $owned: the Debian package kalvero owns it." "$work/out" ||
      fail "no note of the package's file"
    ;;
  *)
    echo "no case $case_name"
    exit 1
    ;;
esac
check_tree_record_untouched
echo "uninstall $case_name: ok"
