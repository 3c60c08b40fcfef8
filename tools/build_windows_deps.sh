#!/usr/bin/env bash
# Cross-builds, for x86_64-w64-mingw32, every library the back end links, each from
# Debian's own source package at the version the Linux build uses (the installed -dev
# package's source version), and prints the install prefix on its last line.
#
# The prefix lives in a cache folder outside the clone (APP_WINDOWS_DEPS_CACHE, default
# ~/.cache/zelvor-windows-deps), named by a digest of this script, the toolchain file,
# the compiler and every source version: a second run finds it and takes a second.
# Source packages are fetched with apt-get source through a private apt configuration
# whose deb-src entries are derived, at run time, from the machine's own Debian sources.
#
# Static archives wherever the back end links at build time; DLLs for the two libraries
# it opens on first use (libcurl with Schannel, libzip). zlib is Debian's
# libz-mingw-w64-dev, linked statically into both DLLs. Only the parts the back end uses
# are built (no tools, tests or docs; ICU's common library only, with stub data).
# GoogleTest and GoogleMock, for the unit tests run under Wine, come from the source
# Debian's googletest package installs (/usr/src/googletest), the Linux build's version.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

HOST=x86_64-w64-mingw32
CC=$HOST-gcc-posix
CXX=$HOST-g++-posix
AR=$HOST-ar
TOOLCHAIN=$ROOT/cmake/toolchains/x86_64-w64-mingw32.cmake
SYSROOT=/usr/$HOST
JOBS=${JOBS:-$(nproc)}
CACHE=${APP_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/zelvor-windows-deps}

# Library -> the Linux -dev package whose source package and version it is built from.
LIBS=(libjpeg-turbo libpng giflib libwebp tiff freetype icu pugixml libzip curl)
declare -A DEV=(
  [libjpeg-turbo]=libjpeg62-turbo-dev [libpng]=libpng-dev [giflib]=libgif-dev
  [libwebp]=libwebp-dev [tiff]=libtiff-dev [freetype]=libfreetype-dev [icu]=libicu-dev
  [pugixml]=libpugixml-dev [libzip]=libzip-dev [curl]=libcurl4-openssl-dev)

log() { echo "[windows-deps] $*" >&2; }
die() { log "$*"; exit 1; }

src_of() {  # <dev package> -> "<source package> <source version>"
  dpkg-query -W -f='${source:Package} ${source:Version}' "$1" 2>/dev/null ||
    die "$1 is not installed (run tools/setup.sh)"
}

declare -A SRC VER
key_text="$(sha256sum "$0" "$TOOLCHAIN" | cut -d' ' -f1)"
key_text+=" $($CXX --version | head -1) $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)"
GTEST_SRC=/usr/src/googletest
GTEST_VER=$(dpkg-query -W -f='${Version}' googletest 2>/dev/null) ||
  die "googletest is not installed (run tools/setup.sh)"
key_text+=" googletest=$GTEST_VER"
for lib in "${LIBS[@]}"; do
  read -r SRC[$lib] VER[$lib] <<<"$(src_of "${DEV[$lib]}")"
  key_text+=" ${SRC[$lib]}=${VER[$lib]}"
done
KEY=$(echo "$key_text" | sha256sum | cut -c1-16)
PREFIX=$CACHE/prefix-$KEY
if [ -f "$PREFIX/.complete" ]; then
  log "cached: $PREFIX"
  echo "$PREFIX"
  exit 0
fi

started=$(date +%s)
mkdir -p "$CACHE/src"
WORK=$(mktemp -d "$CACHE/work-XXXXXX")
# A prefix without .complete (a failed or stopped run) is never left behind.
trap 'rm -rf "$WORK"; [ -f "$PREFIX/.complete" ] || rm -rf "$PREFIX"' EXIT
# Installed in place; .complete, written last, marks a finished prefix.
STAGE=$PREFIX
rm -rf "$STAGE"
mkdir -p "$STAGE"/{include,lib/pkgconfig,bin,share}

# --- Debian source packages ------------------------------------------------------------
# deb-src twins of the machine's own deb entries for its release (one-line and deb822
# forms), in an apt configuration of our own: the system's is left as it is.
APTDIR=$CACHE/apt
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
[ -n "$codename" ] || die "no VERSION_CODENAME in /etc/os-release"
mkdir -p "$APTDIR/lists/partial" "$APTDIR/cache/archives/partial" "$APTDIR/parts"
sources=$APTDIR/parts/deb-src.sources.new
: >"$sources"
for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
  [ -f "$f" ] || continue
  awk -v c="$codename" '$1 == "deb" { for (i = 2; i <= NF; i++) if ($i == c || index($i, c "-") == 1) {
      sub(/^deb/, "deb-src"); print; next } }' "$f" >>"$APTDIR/parts/one-line.tmp"
done
if [ -s "$APTDIR/parts/one-line.tmp" ]; then
  mv "$APTDIR/parts/one-line.tmp" "$APTDIR/parts/deb-src.list"
else
  rm -f "$APTDIR/parts/one-line.tmp" "$APTDIR/parts/deb-src.list"
fi
for f in /etc/apt/sources.list.d/*.sources; do
  [ -f "$f" ] || continue
  # One stanza per paragraph; keep those of this release that carry binary packages.
  awk -v c="$codename" 'BEGIN { RS = ""; ORS = "\n\n" }
    { keep = 0; n = split($0, lines, "\n"); out = ""
      for (i = 1; i <= n; i++) {
        line = lines[i]
        if (line ~ /^#/) continue
        if (line ~ /^Types:/) { if (line ~ /[ \t]deb([ \t]|$)/) keep++; line = "Types: deb-src" }
        if (line ~ /^Suites:/) { m = split(line, s, /[ \t]+/)
          for (j = 2; j <= m; j++) if (s[j] == c || index(s[j], c "-") == 1) { keep++; break } }
        out = out line "\n" }
      if (keep == 2) printf "%s\n", out }' "$f" >>"$sources"
done
[ -s "$sources" ] || [ -f "$APTDIR/parts/deb-src.list" ] ||
  die "no Debian '$codename' entry in the apt sources to derive deb-src from"
if [ -s "$sources" ]; then mv "$sources" "$APTDIR/parts/deb-src.sources"; else rm -f "$sources"; fi
APT=(apt-get -q -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$APTDIR/parts"
  -o Dir::State::Lists="$APTDIR/lists" -o Dir::Cache="$APTDIR/cache"
  -o Dir::State::status=/var/lib/dpkg/status -o APT::Sandbox::User=root)

need_fetch=0
for lib in "${LIBS[@]}"; do
  [ -f "$CACHE/src/${SRC[$lib]}_${VER[$lib]}/.complete" ] || need_fetch=1
done
if [ $need_fetch = 1 ]; then
  log "apt-get update (deb-src)"
  "${APT[@]}" update >"$WORK/apt-update.log" 2>&1 || { cat "$WORK/apt-update.log" >&2; die "apt-get update failed"; }
fi

# The installed version itself, or when the archive has moved on (a point release or a
# security update after the machine's packages were installed), the newest revision of
# the same upstream version, else the newest there is.
resolve() {  # <lib> -> the source version to fetch
  local lib=$1 want=${VER[$1]} best="" v
  local versions
  versions=$(apt-cache -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$APTDIR/parts" \
    -o Dir::State::Lists="$APTDIR/lists" -o Dir::Cache="$APTDIR/cache" showsrc --only-source \
    "${SRC[$lib]}" 2>/dev/null | sed -n 's/^Version: //p')
  for v in $versions; do [ "$v" = "$want" ] && { echo "$v"; return; }; done
  local upstream=${want%-*}
  for pass in same any; do
    for v in $versions; do
      [ $pass = any ] || [ "${v%-*}" = "$upstream" ] || continue
      if [ -z "$best" ] || dpkg --compare-versions "$v" gt "$best"; then best=$v; fi
    done
    [ -n "$best" ] && break
  done
  [ -n "$best" ] || die "no source package ${SRC[$lib]} in the deb-src entries"
  log "${SRC[$lib]}: $want is no longer in the archive, building $best"
  echo "$best"
}

fetch() {  # <lib>: unpacks its source package once into $CACHE/src/<pkg>_<version>
  local lib=$1 dir=$CACHE/src/${SRC[$1]}_${VER[$1]}
  [ -f "$dir/.complete" ] && return 0
  local version
  version=$(resolve "$lib")
  rm -rf "$dir" && mkdir -p "$dir"
  (cd "$dir" && "${APT[@]}" source --only-source "${SRC[$lib]}=$version") >"$WORK/fetch-$lib.log" 2>&1 || {
    cat "$WORK/fetch-$lib.log" >&2
    return 1
  }
  echo "$version" >"$dir/.complete"
}
srcdir() {  # <lib> -> the unpacked tree
  find "$CACHE/src/${SRC[$1]}_${VER[$1]}" -mindepth 1 -maxdepth 1 -type d | head -1
}

pids=()
for lib in "${LIBS[@]}"; do fetch "$lib" & pids+=($!); done
for p in "${pids[@]}"; do wait "$p" || die "fetching a source package failed"; done
log "sources ready ($(($(date +%s) - started)) s)"

# --- builds ------------------------------------------------------------------------------
ZLIB_A=$SYSROOT/lib/libz.a
[ -f "$ZLIB_A" ] || die "no $ZLIB_A (libz-mingw-w64-dev)"
CFLAGS_COMMON="-O2 -DNDEBUG"

cmake_build() {  # <lib> <source subdir or .> <cmake args...>: configure, build, install
  local lib=$1 sub=$2
  shift 2
  local src
  case $sub in /*) src=$sub ;; *) src=$(srcdir "$lib")/$sub ;; esac
  cmake -S "$src" -B "$WORK/build-$lib" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DAPP_WINDOWS_DEPS="$STAGE" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$STAGE" \
    -DCMAKE_C_FLAGS_RELEASE="$CFLAGS_COMMON" -DCMAKE_CXX_FLAGS_RELEASE="$CFLAGS_COMMON" \
    -DCMAKE_SHARED_LINKER_FLAGS="-static-libgcc" -DCMAKE_CROSSCOMPILING_EMULATOR= \
    -DZLIB_INCLUDE_DIR="$SYSROOT/include" -DZLIB_LIBRARY="$ZLIB_A" "$@"
  cmake --build "$WORK/build-$lib" -j"$JOBS"
  cmake --install "$WORK/build-$lib"
}

build_libjpeg_turbo() {  # the static library alone (no tools), with its NASM SIMD code
  local src
  src=$(srcdir libjpeg-turbo)
  cmake -S "$src" -B "$WORK/build-libjpeg-turbo" -G Ninja -Wno-dev \
    -DCMAKE_TOOLCHAIN_FILE="$TOOLCHAIN" -DCMAKE_BUILD_TYPE=Release -DCMAKE_CROSSCOMPILING_EMULATOR= \
    -DCMAKE_INSTALL_PREFIX="$STAGE" \
    -DCMAKE_C_FLAGS_RELEASE="$CFLAGS_COMMON" -DENABLE_SHARED=OFF -DENABLE_STATIC=ON \
    -DWITH_TURBOJPEG=OFF -DREQUIRE_SIMD=ON -DCMAKE_ASM_NASM_COMPILER=nasm
  cmake --build "$WORK/build-libjpeg-turbo" -j"$JOBS" --target jpeg-static
  cp "$WORK/build-libjpeg-turbo/libjpeg.a" "$STAGE/lib/"
  cp "$src"/{jpeglib.h,jerror.h,jmorecfg.h} "$WORK/build-libjpeg-turbo/jconfig.h" "$STAGE/include/"
}
build_libpng() {
  cmake_build libpng . -DPNG_SHARED=OFF -DPNG_STATIC=ON -DPNG_TESTS=OFF -DPNG_EXECUTABLES=OFF \
    -DSKIP_INSTALL_PROGRAMS=ON -DSKIP_INSTALL_FILES=OFF
}
build_giflib() {  # a plain Makefile project: its library objects only
  local src o=$WORK/build-giflib
  src=$(srcdir giflib)
  mkdir -p "$o"
  for f in dgif_lib egif_lib gifalloc gif_err gif_font gif_hash openbsd-reallocarray; do
    $CC $CFLAGS_COMMON -std=gnu99 -I"$src" -c "$src/$f.c" -o "$o/$f.o" &
  done
  wait
  $AR rcs "$STAGE/lib/libgif.a" "$o"/*.o
  cp "$src/gif_lib.h" "$STAGE/include/"
}
build_libwebp() {
  cmake_build libwebp . -DWEBP_BUILD_ANIM_UTILS=OFF -DWEBP_BUILD_CWEBP=OFF -DWEBP_BUILD_DWEBP=OFF \
    -DWEBP_BUILD_GIF2WEBP=OFF -DWEBP_BUILD_IMG2WEBP=OFF -DWEBP_BUILD_VWEBP=OFF \
    -DWEBP_BUILD_WEBPINFO=OFF -DWEBP_BUILD_WEBPMUX=OFF -DWEBP_BUILD_EXTRAS=OFF \
    -DWEBP_BUILD_LIBWEBPMUX=OFF -DWEBP_NEAR_LOSSLESS=ON
}
build_tiff() {  # after libjpeg-turbo and libwebp
  cmake_build tiff . -DBUILD_SHARED_LIBS=OFF -Dtiff-tools=OFF -Dtiff-tests=OFF -Dtiff-contrib=OFF \
    -Dtiff-docs=OFF -Dtiff-deprecated=OFF -Dcxx=OFF -Djbig=OFF -Dlzma=OFF -Dzstd=OFF -Dlerc=OFF \
    -Dlibdeflate=OFF -Djpeg=ON -Dwebp=ON -Dzlib=ON -Dpixarlog=ON \
    -DJPEG_INCLUDE_DIR="$STAGE/include" -DJPEG_LIBRARY="$STAGE/lib/libjpeg.a" \
    -DWebP_INCLUDE_DIR="$STAGE/include" -DWebP_LIBRARY="$STAGE/lib/libwebp.a"
}
build_freetype() {
  cmake_build freetype . -DBUILD_SHARED_LIBS=OFF -DFT_REQUIRE_ZLIB=ON -DFT_DISABLE_BZIP2=ON \
    -DFT_DISABLE_PNG=ON -DFT_DISABLE_HARFBUZZ=ON -DFT_DISABLE_BROTLI=ON
}
build_googletest() {
  cmake_build googletest "$GTEST_SRC" -DBUILD_SHARED_LIBS=OFF -DINSTALL_GTEST=ON \
    -Dgtest_disable_pthreads=OFF
}
build_pugixml() {
  cmake_build pugixml . -DBUILD_SHARED_LIBS=OFF -DPUGIXML_BUILD_TESTS=OFF
}
build_libzip() {  # a DLL: the back end opens it on first use
  cmake_build libzip . -DBUILD_SHARED_LIBS=ON -DENABLE_BZIP2=OFF -DENABLE_LZMA=OFF \
    -DENABLE_ZSTD=OFF -DENABLE_COMMONCRYPTO=OFF -DENABLE_GNUTLS=OFF -DENABLE_MBEDTLS=OFF \
    -DENABLE_OPENSSL=OFF -DENABLE_WINDOWS_CRYPTO=OFF -DBUILD_TOOLS=OFF -DBUILD_REGRESS=OFF \
    -DBUILD_EXAMPLES=OFF -DBUILD_DOC=OFF
}
build_curl() {  # a DLL with Schannel: TLS through the Windows certificate store
  # curl's own MinGW makefile (Windows' fixed configuration, no configure checks); HTTP and
  # HTTPS only, zlib linked in.
  local src
  src=$(srcdir curl)
  rm -rf "$WORK/build-curl" && cp -r "$src" "$WORK/build-curl"
  mkdir -p "$WORK/build-curl/lib/$HOST"  # the makefile's object folder ("all" would make it)
  CPPFLAGS="-DHTTP_ONLY -DCURL_DISABLE_LDAP" make -C "$WORK/build-curl/lib" -f Makefile.mk \
    -j"$JOBS" CROSSPREFIX=$HOST- CFG=-schannel-zlib-ipv6-sspi-winidn ZLIB_PATH="$SYSROOT" \
    ZLIB_LIBS="$ZLIB_A" CFLAGS="$CFLAGS_COMMON" CURL_LDFLAGS_LIB=-static-libgcc libcurl.dll
  cp "$WORK/build-curl/lib/libcurl.dll" "$STAGE/bin/"
  cp "$WORK/build-curl/lib/libcurl.dll.a" "$STAGE/lib/"
  mkdir -p "$STAGE/include/curl"
  cp "$WORK/build-curl/include/curl/"*.h "$STAGE/include/curl/"
}
build_icu() {  # ICU's common library (character properties are built into it) + stub data
  local src o=$WORK/build-icu
  src=$(srcdir icu)/source
  mkdir -p "$o/common" "$o/stub"
  local flags="$CFLAGS_COMMON -std=c++17 -DU_STATIC_IMPLEMENTATION -DU_COMMON_IMPLEMENTATION"
  flags+=" -DU_ATTRIBUTE_DEPRECATED= -DUCONFIG_NO_LEGACY_CONVERSION=0 -I$src/common"
  ls "$src"/common/*.cpp | xargs -P "$JOBS" -I{} sh -c \
    "$CXX $flags -c {} -o $o/common/\$(basename {} .cpp).o"
  $CXX $CFLAGS_COMMON -DU_STATIC_IMPLEMENTATION -I"$src/common" -c "$src/stubdata/stubdata.cpp" \
    -o "$o/stub/stubdata.o"
  $AR rcs "$STAGE/lib/libicuuc.a" "$o"/common/*.o
  $AR rcs "$STAGE/lib/libicudata.a" "$o"/stub/*.o
  mkdir -p "$STAGE/include/unicode"
  cp "$src"/common/unicode/*.h "$STAGE/include/unicode/"
}
run() {  # <name> <function>: logs to $WORK/log-<name>, prints the log on failure
  local t0
  t0=$(date +%s)
  # A job of its own, so that set -e holds inside the build function (it would not in a
  # condition) and its first failing command fails the library.
  "$2" >"$WORK/log-$1" 2>&1 &
  if wait $!; then
    log "$1 built ($(($(date +%s) - t0)) s)"
  else
    tail -40 "$WORK/log-$1" >&2
    die "$1 failed (log above)"
  fi
}
# Independent builds run side by side; tiff waits for libjpeg-turbo and libwebp.
pids=()
run icu build_icu & pids+=($!)
run curl build_curl & pids+=($!)
( run libpng build_libpng && run freetype build_freetype ) & pids+=($!)
( run giflib build_giflib && run pugixml build_pugixml && run libzip build_libzip ) & pids+=($!)
run googletest build_googletest & pids+=($!)
( run libjpeg-turbo build_libjpeg_turbo & j=$!
  run libwebp build_libwebp & w=$!
  wait $j && wait $w && run tiff build_tiff ) & pids+=($!)
fail=0
for p in "${pids[@]}"; do wait "$p" || fail=1; done
[ $fail = 0 ] || die "a library failed to build"

# --- header-only libraries, pkg-config files ----------------------------------------------
# Beast, nlohmann-json and RapidJSON straight from the Debian -dev packages (headers only).
ln -sfn /usr/include/boost "$STAGE/include/boost"
ln -sfn /usr/include/nlohmann "$STAGE/include/nlohmann"
ln -sfn /usr/include/rapidjson "$STAGE/include/rapidjson"
mkdir -p "$STAGE/share/cmake"
cp -r /usr/share/cmake/nlohmann_json "$STAGE/share/cmake/"

pc() {  # <module> <version> <libs> [<private libs>] [<cflags>]
  cat >"$STAGE/lib/pkgconfig/$1.pc" <<EOF
prefix=$STAGE
Name: $1
Description: $1 for $HOST
Version: $2
Libs: -L\${prefix}/lib $3
Libs.private: ${4:-}
Cflags: -I\${prefix}/include ${5:-}
EOF
}
# Written here rather than taken from each project: the link lines (static order, private
# dependencies) are the ones this prefix holds.
pc zlib "$(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)" "-L$SYSROOT/lib -lz"
pc libjpeg "${VER[libjpeg-turbo]}" -ljpeg
pc libpng16 "${VER[libpng]}" -lpng16 "-L$SYSROOT/lib -lz"
pc libwebp "${VER[libwebp]}" -lwebp
pc libwebpdemux "${VER[libwebp]}" -lwebpdemux -lwebp
pc libtiff-4 "${VER[tiff]}" -ltiff "-lwebp -ljpeg -L$SYSROOT/lib -lz"
pc freetype2 "${VER[freetype]}" -lfreetype "-L$SYSROOT/lib -lz" '-I${prefix}/include/freetype2'
pc icu-uc "${VER[icu]}" "-licuuc -licudata" "" -DU_STATIC_IMPLEMENTATION
pc pugixml "${VER[pugixml]}" -lpugixml
pc libzip "${VER[libzip]}" -lzip
pc libcurl "${VER[curl]}" -lcurl
# pkg-config's --static reads Libs.private; the imported targets read the static list.

# Static names the link expects: libpng's CMake names its archive libpng16.a on MinGW, and
# FreeType's Release archive may carry no suffix; keep one name each.
for name in png16 freetype pugixml; do
  [ -f "$STAGE/lib/lib$name.a" ] || die "lib$name.a missing after the build"
done
for dll in libcurl.dll libzip.dll; do
  [ -f "$STAGE/bin/$dll" ] || die "$dll missing after the build"
done

{
  echo "# Cross-built for $HOST by tools/build_windows_deps.sh"
  for lib in "${LIBS[@]}"; do
    echo "${SRC[$lib]} $(cat "$CACHE/src/${SRC[$lib]}_${VER[$lib]}/.complete") (Linux build: ${VER[$lib]})"
  done
  echo "libz-mingw-w64 $(dpkg-query -W -f='${Version}' libz-mingw-w64-dev)"
  echo "googletest $GTEST_VER (from $GTEST_SRC)"
} >"$STAGE/VERSIONS"
touch "$STAGE/.complete"
# Older prefixes of this cache are of other versions; keep the newest three.
ls -1dt "$CACHE"/prefix-* 2>/dev/null | tail -n +4 | xargs -r rm -rf
log "built in $(($(date +%s) - started)) s: $PREFIX"
echo "$PREFIX"
