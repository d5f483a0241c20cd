#!/usr/bin/env bash
# Builds the manylinux wheel's toolchain and libraries into PREFIX:
#   PREFIX/bin       cc, c++, ar, ranlib: zig for x86-64 Linux with glibc 2.17
#   PREFIX/lib       static, position-independent libhts (libdeflate, the CRAM
#                    codecs, libcurl with OpenSSL for https://, s3:// and gs://,
#                    no plugins), libssw and what they link
#   PREFIX/include   their headers; PREFIX/lib/pkgconfig/htslib.pc
# Everything comes from the pins in sources.lock and toolchain.txt; PREFIX/.built
# marks a finished build, and a finished PREFIX is left as it is.
#
# Usage: build_deps.sh PREFIX PYTHON   (PYTHON runs pip to install zig)
set -Eeuo pipefail

prefix=$1
python=$2
here=$(cd "$(dirname "$0")" && pwd)
# The oldest glibc the wheel runs on: manylinux2014.
target=x86_64-linux-gnu.2.17
jobs=$(nproc 2>/dev/null || echo 2)

if [ -e "$prefix/.built" ]; then exit 0; fi
rm -rf "$prefix"
mkdir -p "$prefix"/{bin,lib/pkgconfig,include,zig}
log=$prefix/build.log
echo "Building the wheel's libraries in $prefix (log: $log)"

# The compiler. zig keeps its caches inside the prefix.
"$python" -m pip install -q --no-deps --only-binary=:all: --require-hashes --target "$prefix/zig" \
  -r "$here/toolchain.txt"
zig=$prefix/zig/ziglang/zig
for tool in cc c++; do
  cat >"$prefix/bin/$tool" <<WRAPPER
#!/bin/sh
ZIG_GLOBAL_CACHE_DIR='$prefix/zig-cache' ZIG_LOCAL_CACHE_DIR='$prefix/zig-cache' \\
  exec '$zig' $tool -target $target "\$@"
WRAPPER
done
for tool in ar ranlib; do
  printf '#!/bin/sh\nexec %q %s "$@"\n' "$zig" "$tool" >"$prefix/bin/$tool"
done
chmod +x "$prefix"/bin/*
export CC=$prefix/bin/cc CXX=$prefix/bin/c++ AR=$prefix/bin/ar RANLIB=$prefix/bin/ranlib
# -O2 as Debian builds them; without an -O flag zig would also add UBSan traps.
# A section for each function and object, so that the module's link can drop
# those it does not use.
export CFLAGS="-O2 -fPIC -ffunction-sections -fdata-sections" CPPFLAGS="-I$prefix/include" LDFLAGS="-L$prefix/lib"

# The sources of the lock's "wheel" build, each checked against its pin.
bash "$here/fetch_sources.sh" wheel "$prefix" "$python"

step() { echo "  $1"; }
trap 'echo "the build failed; the end of $log:"; tail -20 "$log"' ERR
autotools_static() {  # the common static build of an autotools package
  ./configure -q --prefix="$prefix" --disable-shared --enable-static --with-pic "$@" >>"$log" 2>&1
}

step zlib
(cd "$prefix/src/zlib" && ./configure --static --prefix="$prefix" >>"$log" 2>&1 &&
  make -j"$jobs" libz.a >>"$log" 2>&1 && make install >>"$log" 2>&1)

step bzip2
(cd "$prefix/src/bzip2" && make -f Makefile -j"$jobs" libbz2.a CC="$CC" AR="$AR" RANLIB="$RANLIB" \
  CFLAGS="$CFLAGS -D_FILE_OFFSET_BITS=64" >>"$log" 2>&1 &&
  cp libbz2.a "$prefix/lib/" && cp bzlib.h "$prefix/include/")

step xz
(cd "$prefix/src/xz-utils" && autotools_static --disable-xz --disable-xzdec --disable-lzmadec \
  --disable-lzmainfo --disable-lzma-links --disable-scripts --disable-doc --disable-nls &&
  make -j"$jobs" -C src/liblzma install >>"$log" 2>&1)

# The library's sources are all of lib/ (what its CMake build compiles).
step libdeflate
(cd "$prefix/src/libdeflate" && mkdir -p obj &&
  printf '%s\n' lib/*.c lib/*/*.c | xargs -P "$jobs" -I{} sh -c \
    'exec "$0" $1 -I. -c "$2" -o "obj/$(echo "${2%.c}" | tr / _).o"' "$CC" "$CFLAGS" {} >>"$log" 2>&1 &&
  "$AR" rcs libdeflate.a obj/*.o && cp libdeflate.a "$prefix/lib/" && cp libdeflate.h "$prefix/include/")

# Its AVX2 rANS code uses popcnt (every AVX2 processor has it), which clang
# accepts only when the file is compiled for it as well.
step htscodecs
(cd "$prefix/src/htscodecs" && { [ -x configure ] || autoreconf -i >>"$log" 2>&1; } && autotools_static &&
  make -j"$jobs" install librANS_static32x16pr_avx2_la_CFLAGS="-mavx2 -mpopcnt" >>"$log" 2>&1)

# OpenSSL for libcurl's TLS and htslib's S3 signatures (HMAC): the libraries
# alone, without the parts neither uses. Its default places (the CA
# certificates when none is named, /etc/ssl/certs) are the common /etc/ssl;
# libcurl does not load the system's openssl.cnf, which is written for the
# system's OpenSSL.
step openssl
(cd "$prefix/src/openssl" &&
  ./Configure linux-x86_64 --prefix="$prefix" --libdir=lib --openssldir=/etc/ssl no-shared no-module no-dso \
    no-tests no-docs no-apps no-engine no-comp no-legacy no-quic no-dtls no-srp no-ui-console no-aria no-bf no-camellia \
    no-cast no-des no-idea no-md4 no-mdc2 no-ocb no-rc2 no-rc4 no-rmd160 no-scrypt no-seed no-siphash no-siv \
    no-sm2 no-sm3 no-sm4 no-whirlpool no-gost no-cmp no-cms no-ts no-srtp no-sctp no-rfc3779 $CFLAGS >>"$log" 2>&1 &&
  make -j"$jobs" build_libs >>"$log" 2>&1 && make install_dev >>"$log" 2>&1)

# libcurl for htslib's https://, s3:// and gs://: HTTP/1.1 over OpenSSL and
# nothing else (no HTTP/2 or 3, IDN, PSL, compression or other protocols).
# Without a CA bundle of its own: htslib names the system's (the patch
# below), or else OpenSSL's default places are used.
step curl
(cd "$prefix/src/curl" && autotools_static --with-openssl="$prefix" --without-libpsl --without-libidn2 \
    --without-nghttp2 --without-ngtcp2 --without-nghttp3 --without-brotli --without-zstd --without-zlib \
    --without-libssh2 --without-librtmp --disable-ldap --disable-ldaps --disable-rtsp --disable-dict \
    --disable-telnet --disable-tftp --disable-pop3 --disable-imap --disable-smb --disable-smtp --disable-gopher \
    --disable-mqtt --disable-ftp --disable-file --disable-ipfs --disable-websockets --disable-alt-svc --disable-hsts \
    --disable-ntlm --disable-kerberos-auth --disable-negotiate-auth --disable-aws --disable-doh --disable-httpsrr \
    --disable-ech --disable-manual --disable-docs --disable-libcurl-option --without-ca-bundle --without-ca-path \
    --with-ca-fallback --disable-openssl-auto-load-config --enable-threaded-resolver &&
  make -j"$jobs" -C lib install >>"$log" 2>&1 && make -C include install >>"$log" 2>&1)

# htslib with https://, s3:// and gs:// linked in (no plugins: nothing is
# loaded from the system), libdeflate, the external CRAM codecs, bzip2 and
# lzma; patched to find the system's CA certificates and to link with zig
# (packaging/patches/). configure's link checks need what the static libcurl
# links.
step htslib
(cd "$prefix/src/htslib" && for fix in system-ca-bundle cpuid remote-checks; do patch -s -p1 <"$here/patches/htslib-$fix.patch"; done &&
  autoreconf -i >>"$log" 2>&1 &&
  ./configure -q --prefix="$prefix" --disable-plugins --enable-libcurl --enable-gcs --enable-s3 \
    --with-libdeflate --with-external-htscodecs --enable-bz2 --enable-lzma \
    LIBS="-lssl -lcrypto -lpthread" >>"$log" 2>&1 &&
  make -j"$jobs" lib-static >>"$log" 2>&1 &&
  make install-pkgconfig >>"$log" 2>&1 &&
  mkdir -p "$prefix/include/htslib" && cp htslib/*.h "$prefix/include/htslib/" && cp libhts.a "$prefix/lib/")
# The module links the static library: its dependencies go on the link line.
version=$(sed -n 's/^Version: //p' "$prefix/lib/pkgconfig/htslib.pc")
cat >"$prefix/lib/pkgconfig/htslib.pc" <<PC
includedir=$prefix/include
libdir=$prefix/lib

Name: htslib
Description: C library for high-throughput sequencing data formats (static, for the manylinux wheel)
Version: $version
Cflags: -I\${includedir}
Libs: -L\${libdir} -lhts -lhtscodecs -ldeflate -lcurl -lssl -lcrypto -lbz2 -llzma -lz -lm -lpthread
PC

# SSW with Debian's patches, less the one that routes SSE2 through the simde
# header library (which maps to the same SSE2 instructions on x86-64).
step ssw
(cd "$prefix/src/libssw" && patch -R -s -p1 <debian/patches/simde.patch &&
  "$CC" $CFLAGS -Wall -c src/ssw.c -o ssw.o >>"$log" 2>&1 && "$AR" rcs libssw.a ssw.o &&
  cp libssw.a "$prefix/lib/" && cp src/ssw.h "$prefix/include/")

touch "$prefix/.built"
echo "Built htslib $version and its libraries with zig for $target"
