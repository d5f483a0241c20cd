#!/usr/bin/env bash
# Builds one htslib release from its pinned Debian source (packaging/sources.lock,
# the build "htslib-RELEASE") into PREFIX, for the module's builds against
# releases other than the system's: a static, position-independent libhts
# with the pinned CRAM codecs (htscodecs, static too), and from the system
# libdeflate, bzip2, lzma and libcurl (http, https, s3 and gs built in, no
# plugins), as Debian configures its own; PREFIX/lib/pkgconfig/htslib.pc
# names what the module must link. PREFIX/.built marks a finished build.
#
# Usage: build_htslib.sh RELEASE PREFIX PYTHON   (RELEASE: 1.21, 1.24, ...)
set -Eeuo pipefail

release=$1
prefix=$2
python=$3
here=$(cd "$(dirname "$0")" && pwd)
jobs=$(nproc 2>/dev/null || echo 2)

if [ -e "$prefix/.built" ]; then exit 0; fi
rm -rf "$prefix"
mkdir -p "$prefix"/{lib/pkgconfig,include}
log=$prefix/build.log
echo "Building htslib $release in $prefix (log: $log)"
bash "$here/fetch_sources.sh" "htslib-$release" "$prefix" "$python"
trap 'echo "the build failed; the end of $log:"; tail -20 "$log"' ERR
export CC=gcc CFLAGS="-O2 -g -fPIC" CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib"

(cd "$prefix/src/htscodecs" && { [ -x configure ] || autoreconf -i >>"$log" 2>&1; } &&
  ./configure -q --prefix="$prefix" --disable-shared --enable-static --with-pic >>"$log" 2>&1 &&
  make -j"$jobs" install >>"$log" 2>&1)

(cd "$prefix/src/htslib" && autoreconf -i >>"$log" 2>&1 &&
  ./configure -q --prefix="$prefix" --disable-plugins --enable-libcurl --enable-gcs --enable-s3 \
    --with-libdeflate --with-external-htscodecs --enable-bz2 --enable-lzma >>"$log" 2>&1 &&
  make -j"$jobs" lib-static >>"$log" 2>&1 &&
  mkdir -p "$prefix/include/htslib" && cp htslib/*.h "$prefix/include/htslib/" && cp libhts.a "$prefix/lib/")
version=$(cd "$prefix/src/htslib" && ./version.sh)
# What a static libhts needs linked, as configure found it.
libs=$(cd "$prefix/src/htslib" && make -s htslib_static.mk >>"$log" 2>&1 &&
  sed -n 's/^HTSLIB_static_LIBS *= *//p' htslib_static.mk)
if [ "$version" != "$release" ]; then echo "the source pinned for htslib $release is htslib $version"; exit 1; fi
cat >"$prefix/lib/pkgconfig/htslib.pc" <<PC
includedir=$prefix/include
libdir=$prefix/lib

Name: htslib
Description: htslib $version, static, for the module's build against it
Version: $version
Cflags: -I\${includedir}
Libs: -L\${libdir} -lhts $libs
PC
touch "$prefix/.built"
echo "Built htslib $version"
