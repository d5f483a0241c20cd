#!/usr/bin/env bash
# Runs COMMAND where the loader cannot use the system's htslib and SSW: in a
# private mount namespace an empty file lies over each of their library files
# (the same hiding as tests/test_packaging.py). Checked first: inside, loading
# either library must fail. Needs root or CAP_SYS_ADMIN (unshare --mount).
#
# Usage: without_system_libraries.sh PYTHON COMMAND...   (PYTHON runs the check)
set -euo pipefail

python=$1
shift
sonames=(libhts.so.3 libssw.so.0)
files=()
for soname in "${sonames[@]}"; do
  while read -r path; do
    files+=("$(realpath "$path")")
  done < <(ldconfig -p | awk -v name="$soname" '$1 == name && /x86-64/ { print $NF }')
done
empty=$(mktemp)
trap 'rm -f "$empty"' EXIT

mounts=""
for file in $(printf '%s\n' "${files[@]}" | sort -u); do
  mounts+="mount --bind '$empty' '$file' && "
done
check='import ctypes, sys
for soname in sys.argv[1:]:
    try:
        ctypes.CDLL(soname)
    except OSError:
        continue
    sys.exit(f"{soname} can still be loaded")'
unshare --mount --propagation private -- sh -c \
  "$mounts"'"$0" -I -c "$1" '"${sonames[*]}"' && shift && exec "$@"' "$python" "$check" "$@"
