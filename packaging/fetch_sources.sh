#!/usr/bin/env bash
# Fetches the sources that packaging/sources.lock pins for one build, checks
# each against its sha256 and unpacks it into DEST/src/PACKAGE. Sources come
# from the machine's Debian mirror through an apt configuration of the
# build's own (DEST/apt, naming the suites of the lock), leaving the system's
# untouched. A pinned version that the mirror no longer offers stops the
# build, naming the pinned version and the ones offered.
#
# Usage: fetch_sources.sh BUILD DEST PYTHON   (BUILD: a name of the lock's builds column)
set -Eeuo pipefail

build=$1
dest=$2
python=$3
here=$(cd "$(dirname "$0")" && pwd)
lock=$here/sources.lock
licences=$here/../third_party_licenses
log=$dest/fetch.log

rows() { grep -v '^\s*\(#\|$\)' "$lock" | awk -v build="$build" '{ n = split($7, b, ","); for (i = 1; i <= n; i++) if (b[i] == build) print }'; }
if [ -z "$(rows)" ]; then echo "packaging/sources.lock pins no source for the build '$build'"; exit 1; fi

apt_dir=$dest/apt
mkdir -p "$apt_dir"/{lists/partial,cache/archives/partial,sources.list.d,preferences.d} "$dest"/{src,downloads}
# shellcheck disable=SC2046
"$python" "$here/deb_src_list.py" $(rows | awk '{ print $3 }') >"$apt_dir/sources.list"
apt_options=(-o "Dir::Etc::SourceList=$apt_dir/sources.list" -o "Dir::Etc::SourceParts=$apt_dir/sources.list.d"
             -o "Dir::Etc::PreferencesParts=$apt_dir/preferences.d" -o "Dir::State::Lists=$apt_dir/lists"
             -o "Dir::Cache=$apt_dir/cache" -o "APT::Sandbox::User=$(id -un)" -o "Debug::NoLocking=1")
apt-get -q "${apt_options[@]}" update >>"$log" 2>&1 || { tail -20 "$log"; exit 1; }

fetch() {  # fetch PACKAGE VERSION SUITE FETCH SHA256 LICENCE: unpacks into $dest/src/PACKAGE
  local package=$1 version=$2 suite=$3 kind=$4 sha256=$5 licence=$6 files sums offered
  local plain_version=${version#*:}
  offered=$(apt-cache "${apt_options[@]}" madison "$package" 2>/dev/null |
    awk -F'|' -v suite="$suite/" '$3 ~ /Sources/ && index($3, " " suite) { gsub(/ /, "", $2); print $2 }' | sort -u)
  if ! grep -qxF "$version" <<<"$offered"; then
    echo "packaging/sources.lock pins $package $version from $suite, but the mirror offers" \
      "${offered:-no version of it} there now: check the offered source and pin it (version and sha256)"
    exit 1
  fi
  (cd "$dest/downloads" &&
    case $kind in
      full)
        apt-get -q "${apt_options[@]}" source --download-only "$package=$version"
        files=("${package}_${plain_version}.dsc") ;;
      orig)
        apt-get -q "${apt_options[@]}" source --download-only --tar-only "$package=$version"
        files=("$(ls "${package}_${plain_version%-*}".orig.tar.*)") ;;
      orig+debian)
        apt-get -q "${apt_options[@]}" source --download-only --tar-only "$package=$version"
        apt-get -q "${apt_options[@]}" source --download-only --debian-only "$package=$version"
        files=("$(ls "${package}_${plain_version%-*}".orig.tar.*)" "$(ls "${package}_${plain_version}".debian.tar.*)") ;;
      *) echo "packaging/sources.lock: unknown fetch kind '$kind' for $package"; exit 1 ;;
    esac >>"$log" 2>&1 || { tail -20 "$log"; exit 1; }
    # One sha256 for each file, in the order above, separated by commas.
    IFS=, read -r -a sums <<<"$sha256"
    if [ "${#sums[@]}" != "${#files[@]}" ]; then
      echo "packaging/sources.lock: $package ($kind) needs ${#files[@]} sha256 sums, it has ${#sums[@]}"; exit 1
    fi
    for i in "${!files[@]}"; do
      echo "${sums[$i]}  ${files[$i]}" | sha256sum --quiet -c - ||
        { echo "${files[$i]} does not match its pin in packaging/sources.lock"; exit 1; }
    done
    rm -rf "${dest:?}/src/$package"
    if [ "$kind" = full ]; then
      # dpkg-source checks each file against the pinned .dsc; the .dsc's own
      # signature is not needed beside its pin.
      dpkg-source -x "${files[0]}" "$dest/src/$package" >>"$log" 2>&1
    else
      mkdir -p "$dest/src/$package" && tar -xf "${files[0]}" -C "$dest/src/$package" --strip-components=1
      # The Debian part is taken for its copyright file; its patches are not applied.
      if [ "$kind" = orig+debian ]; then tar -xf "${files[1]}" -C "$dest/src/$package" debian; fi
    fi
    # The licence shipped in the wheel must be the package's own.
    if [ "$licence" != - ]; then
      [ -e "$dest/src/$package/debian/copyright" ] ||
        { echo "$package is fetched without its Debian part, which holds the licence (fetch it orig+debian)"; exit 1; }
      cmp -s "$dest/src/$package/debian/copyright" "$licences/$licence" ||
        { echo "third_party_licenses/$licence differs from $package's debian/copyright"; exit 1; }
    fi)
}
rows | while read -r package version suite kind sha256 licence _; do
  fetch "$package" "$version" "$suite" "$kind" "$sha256" "$licence"
done
