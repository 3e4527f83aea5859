#!/bin/sh
# Installs a build tree into a fresh prefix, imports the Python module from it,
# uninstalls, and checks that nothing is left and that kalvero no longer
# imports. Exits 77 (skipped) without the module. Usage: uninstall_test.sh
# BUILD_DIR SOURCE_DIR PYTHON
build=$1
source=$2
python=$3
[ -n "$python" ] || { echo "the Python module is not built"; exit 77; }
prefix=$(mktemp -d)
manifest=$build/install_manifest.txt
# The manifest of an earlier install of this tree is put back as it was.
kept=$(mktemp)
had_manifest=false
[ -f "$manifest" ] && cp "$manifest" "$kept" && had_manifest=true
restore() {
  rm -rf "$prefix"
  if $had_manifest; then mv "$kept" "$manifest"; else rm -f "$manifest" "$kept"; fi
}
trap restore EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null || exit 1
module=$(dirname "$(find "$prefix" -path '*/kalvero/__init__.py')")
[ -d "$module" ] || { echo "no module installed under $prefix"; exit 1; }
# As a user imports it: python3 writes its byte code beside the module.
PYTHONPATH=$(dirname "$module") env -u PYTHONDONTWRITEBYTECODE "$python" -c "import kalvero; kalvero.read" || exit 1
[ -d "$module/__pycache__" ] || { echo "python3 compiled nothing: the test shows nothing"; exit 1; }
cmake -DMANIFEST="$manifest" -P "$source/cmake/uninstall.cmake" >/dev/null || exit 1
if PYTHONPATH=$(dirname "$module") "$python" -c 'import kalvero' 2>/dev/null; then
  echo "kalvero still imports after the uninstall"
  exit 1
fi
left=$(find "$prefix" -mindepth 1 -path '*kalvero*')
[ -z "$left" ] || { echo "left after the uninstall:"; echo "$left"; exit 1; }
echo "uninstalled: nothing of kalvero is left and it no longer imports"
