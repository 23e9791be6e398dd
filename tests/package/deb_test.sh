#!/bin/sh
# The Debian package as `make deb` builds it: cpack from the build folder into a
# scratch folder, its fields and files read back, then unpacked with dpkg -x and
# run from there, with the source and build trees out of sight where that can be done.
# Usage: deb_test.sh <build folder> <source folder> <fixtures folder> <run_checked>
set -u
build=$1 source=$2 fixtures=$3 run_checked=$4

for tool in cpack dpkg dpkg-deb dpkg-shlibdeps; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done

scratch=$(mktemp -d "${TMPDIR:-/tmp}/tarvelo-deb-XXXXXX") || exit 1
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

(cd "$build" && cpack -G DEB -B "$scratch/out") >"$scratch/cpack.log" 2>&1 || {
  cat "$scratch/cpack.log"; echo "FAIL: cpack"; exit 1; }
# The version is the one the window title shows, read here on its own.
version=$(sed -n 's/.*kTitle = QStringLiteral("Tarvelo v \([^"]*\)").*/\1/p' "$source/src/ui/Dialogs.cpp")
deb=$scratch/out/tarvelo_${version}_$(dpkg --print-architecture).deb
[ -f "$deb" ] || { ls "$scratch/out"; echo "FAIL: no $deb"; exit 1; }

# Fields: the browser and the fonts by name, the libraries from dpkg-shlibdeps.
field() { dpkg-deb --field "$deb" "$1"; }
[ "$(field Package)" = tarvelo ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), not $version"
for dependency in "chromium | chromium-headless-shell" fonts-liberation libjpeg62-turbo "libqt6widgets6 (" "libc6 ("; do
  case ", $(field Depends)" in
    *", $dependency"*) ;;
    *) fail "Depends lacks '$dependency': $(field Depends)" ;;
  esac
done
[ "$(field Recommends)" = "fonts-noto-cjk, fonts-noto-color-emoji" ] || fail "Recommends: $(field Recommends)"
dpkg-deb --info "$deb" | grep -q '^ Installed-Size: [0-9]' || fail "no Installed-Size"

# Files: exactly these, owned by root, nothing under /usr/local or from the tests.
dpkg-deb --contents "$deb" | awk '$1 !~ /^d/ { print $1, $2, $6 }' | sort >"$scratch/files"
cat >"$scratch/expected" <<'LIST'
-rw-r--r-- root/root ./usr/share/applications/tarvelo.desktop
-rw-r--r-- root/root ./usr/share/doc/tarvelo/README.md.gz
-rw-r--r-- root/root ./usr/share/doc/tarvelo/changelog.gz
-rw-r--r-- root/root ./usr/share/doc/tarvelo/copyright
-rw-r--r-- root/root ./usr/share/icons/hicolor/16x16/apps/tarvelo.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/24x24/apps/tarvelo.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/32x32/apps/tarvelo.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/48x48/apps/tarvelo.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/64x64/apps/tarvelo.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/128x128/apps/tarvelo.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/256x256/apps/tarvelo.png
-rw-r--r-- root/root ./usr/share/icons/hicolor/scalable/apps/tarvelo.svg
-rw-r--r-- root/root ./usr/share/man/man1/tarvelo.1.gz
-rw-r--r-- root/root ./usr/share/man/man1/tarvelo-batch.1.gz
-rwxr-xr-x root/root ./usr/bin/tarvelo
-rwxr-xr-x root/root ./usr/bin/tarvelo-batch
LIST
sort -o "$scratch/expected" "$scratch/expected"
cmp -s "$scratch/files" "$scratch/expected" || {
  fail "the package's files differ from the expected ones:"; diff "$scratch/expected" "$scratch/files"; }

# Lintian, where it is installed: not one error or warning (information tags may stay).
if command -v lintian >/dev/null; then
  lintian --fail-on error,warning --tag-display-limit 0 "$deb" >"$scratch/lintian.log" 2>&1 ||
    { fail "lintian reports:"; cat "$scratch/lintian.log"; }
else
  echo "note: lintian is not installed, so it did not check the package"
fi

root=$scratch/root
dpkg -x "$deb" "$root" || { echo "FAIL: dpkg -x"; exit 1; }
program=$root/usr/bin/tarvelo

# A path into the build tree would hold only where that tree is; debug data only weighs.
if command -v readelf >/dev/null; then
  readelf -d "$program" | grep -E 'RPATH|RUNPATH' && fail "the program keeps a library path"
  readelf -S --wide "$program" | grep -q '\.debug_info' && fail "the program is not stripped"
fi
# The copyright file is machine-readable and holds LICENSE's notice and text, word for word.
copyright=$root/usr/share/doc/tarvelo/copyright
[ "$(head -n 1 "$copyright")" = "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ] ||
  fail "the copyright file has no Format line: $(head -n 1 "$copyright")"
grep -qx "Copyright: $(sed -n 's/^Copyright //p' "$source/LICENSE")" "$copyright" ||
  fail "the copyright file lacks LICENSE's notice"
words() { tr -s '[:space:]' '\n' | grep .; }
sed -n '/^License: MIT$/,$ { /^ /{ s/^ //; s/^\.$//; p; }; }' "$copyright" | words >"$scratch/licence.deb"
sed '1,/^Copyright /d' "$source/LICENSE" | words >"$scratch/licence.source"
[ -s "$scratch/licence.deb" ] && cmp -s "$scratch/licence.deb" "$scratch/licence.source" ||
  fail "the copyright file's MIT text is not LICENSE's"
# The desktop entry's icon is there, and each PNG is of the size its folder names.
icon=$(sed -n 's/^Icon=//p' "$root/usr/share/applications/tarvelo.desktop")
[ -f "$root/usr/share/icons/hicolor/scalable/apps/$icon.svg" ] || fail "no scalable icon for Icon=$icon"
for png in "$root"/usr/share/icons/hicolor/*x*/apps/tarvelo.png; do
  folder=${png%/apps/tarvelo.png}; folder=${folder##*/}; n=${folder%x*}
  [ "$(od -An -tx1 -j 12 -N 12 "$png" | tr -d ' \n')" = "49484452$(printf %08x%08x "$n" "$n")" ] ||
    fail "${png#"$root"} is no $n x $n PNG"
done
# Compressed files as Debian keeps them, gzip -9n: no name, no time, best compression.
for gz in $(find "$root" -name '*.gz'); do
  [ "$(od -An -tx1 -N 9 "$gz" | tr -d ' \n')" = 1f8b08000000000002 ] || fail "${gz#"$root"} is not gzip -9n"
done
# The changelog's one entry is this version's, and dpkg reads it without a warning.
gzip -dc "$root/usr/share/doc/tarvelo/changelog.gz" >"$scratch/changelog" || fail "no changelog.gz"
if command -v dpkg-parsechangelog >/dev/null; then
  entry=$(dpkg-parsechangelog -l "$scratch/changelog" -S Version 2>"$scratch/changelog.err")
  [ "$entry" = "$version" ] && [ ! -s "$scratch/changelog.err" ] ||
    fail "the changelog is no clean entry of $version (read: '$entry') $(cat "$scratch/changelog.err")"
fi
if command -v man >/dev/null; then
  for page in tarvelo tarvelo-batch; do
    warnings=$(MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
    [ -z "$warnings" ] || fail "the installed manual page $page.1: $warnings"
  done
fi

# A capture by the unpacked program, run as the other tests run tarvelo: without a
# display, with a TMPDIR of its own, and nothing of the browser may stay in it.
mkdir "$scratch/run" "$scratch/tmp"
cp "$fixtures/small.html" "$scratch/run/page.html"
hide=""
case "$scratch/" in
  "$source"/* | "$build"/*) ;;  # the scratch folder would be hidden with them
  *) [ "$(id -u)" -eq 0 ] && unshare --mount true 2>/dev/null && hide=yes ;;
esac
capture='for tree in "$1" "$2"; do mount -t tmpfs tarvelo-hidden "$tree" || exit 1; done; shift 2; exec "$@"'
set -- "$program" "$scratch/run/out.bmp" "file://$scratch/run/page.html" 0
[ -n "$hide" ] && set -- unshare --mount sh -c "$capture" sh "$build" "$source" "$@"
"$run_checked" "$scratch/run" "$scratch/tmp" "$@" >"$scratch/run.out" 2>"$scratch/run.err"
code=$?
[ -n "$hide" ] || echo "note: the build tree stayed visible to the run (needs root and unshare)"
[ "$code" -eq 0 ] || fail "the capture ended with $code: $(cat "$scratch/run.err")"
if [ -s "$scratch/run.out" ] || [ -s "$scratch/run.err" ]; then
  fail "the capture said: $(cat "$scratch/run.out" "$scratch/run.err")"
fi
# small.html: 800 x 600 at 32 bits; its top-left pixel, in the last row of the file, is red.
size=$(stat -c %s "$scratch/run/out.bmp" 2>/dev/null)
[ "$size" = $((54 + 800 * 600 * 4)) ] || fail "out.bmp is ${size:-missing}, not 800 x 600 x 32 bits"
[ "$(head -c 2 "$scratch/run/out.bmp" 2>/dev/null)" = BM ] || fail "out.bmp is no BMP file"
pixel=$(od -An -tx1 -j $((54 + 599 * 800 * 4)) -N 3 "$scratch/run/out.bmp" | tr -d ' ')
[ "$pixel" = 0000ff ] || fail "the top-left pixel is $pixel (BGR), not red"

[ "$failures" -eq 0 ] || exit 1
echo "ok: $(basename "$deb") ($(stat -c %s "$deb") bytes)"
