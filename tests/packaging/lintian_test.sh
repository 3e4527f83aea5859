#!/bin/sh
# Builds the Debian package from a build tree and has lintian check it: no error
# and no warning may remain. Exits 77 (skipped) where cpack's DEB tools or
# lintian are missing. Usage: lintian_test.sh BUILD_DIR
build=$1
for tool in cpack dpkg-deb lintian; do
  command -v "$tool" >/dev/null 2>&1 || { echo "$tool is not installed"; exit 77; }
done
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack -G DEB -B "$out" --config "$build/CPackConfig.cmake" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log"; exit 1; }
deb=$(ls "$out"/*.deb)
dpkg-deb -c "$deb"
# Informational tags are listed but do not fail the check.
lintian --info --display-info --fail-on error,warning "$deb"
status=$?
# With the module, removing the package removes what python3 compiled of it.
if dpkg-deb -c "$deb" | grep -q 'dist-packages/kalvero/__init__.py'; then
  dpkg-deb -I "$deb" prerm | grep -q 'dist-packages/kalvero/__pycache__' ||
    { echo "the package does not remove the module's byte code"; exit 1; }
fi
exit $status
