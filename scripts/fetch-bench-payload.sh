#!/usr/bin/env bash
# Builds the decoder benchmark's payload, bench/payload/mips-code.bin: real
# little-endian MIPS32 code, the ELF executables and shared libraries of a few
# Debian 12 mipsel packages, concatenated in a fixed order.
#
#   packages, in this order: busybox coreutils libc6 libstdc++6 perl-base
#   files: every regular file of each package that is a 32-bit little-endian
#          MIPS ELF (executables, shared objects), sorted by path (C locale),
#          except libc6's gconv modules (mostly character-set tables, not
#          code) and files whose contents already went in (perl's hard link)
#
# Does nothing when the payload is already there. Registering the mipsel
# architecture and refreshing the package lists need root; without root, and
# without those lists, it prints the commands to run and stops.
set -euo pipefail

packages=(busybox coreutils libc6 libstdc++6 perl-base)
min_bytes=$((8 * 1024 * 1024))

repo_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
out_dir="$repo_root/bench/payload"
out="$out_dir/mips-code.bin"

if [ -s "$out" ]; then
    echo "fetch-bench-payload: $out already present, nothing to do" >&2
    exit 0
fi

for tool in apt-get apt-cache dpkg dpkg-deb od sha256sum; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "fetch-bench-payload: $tool not found: this script needs Debian's package tools" >&2
        exit 1
    fi
done

# The mipsel lists are usable once the architecture is registered and apt has
# a candidate for the first package.
# (Outputs are captured first: grep -q stopping early would fail the pipe.)
have_lists() {
    local archs policy
    archs="$(dpkg --print-foreign-architectures)"
    policy="$(apt-cache policy "${packages[0]}:mipsel" 2>/dev/null || true)"
    grep -qx mipsel <<<"$archs" && grep -q 'Candidate: [^(]' <<<"$policy"
}

if ! have_lists; then
    if [ "$(id -u)" -ne 0 ]; then
        echo "fetch-bench-payload: the mipsel package lists are missing" >&2
        echo "fetch-bench-payload: run as root: dpkg --add-architecture mipsel && apt-get update" >&2
        echo "fetch-bench-payload: then run this script again (root no longer needed)" >&2
        exit 1
    fi
    echo "fetch-bench-payload: registering mipsel and refreshing the package lists" >&2
    dpkg --add-architecture mipsel
    apt-get update -q
    if ! have_lists; then
        echo "fetch-bench-payload: no mipsel candidate for ${packages[0]} after apt-get update" >&2
        exit 1
    fi
fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

# apt's download sandbox user must be able to write into the directory.
if [ "$(id -u)" -eq 0 ] && id _apt >/dev/null 2>&1; then
    chown _apt "$work"
fi

cd "$work"
for p in "${packages[@]}"; do
    apt-get download -q "$p:mipsel"
done

# True for a 32-bit (class 1), little-endian (data 1) ELF with e_machine 8 (MIPS).
is_mipsel_elf() {
    local head
    head="$(od -An -tx1 -N20 "$1" 2>/dev/null | tr -d ' \n')"
    [ "${head:0:8}" = 7f454c46 ] && [ "${head:8:2}" = 01 ] &&
        [ "${head:10:2}" = 01 ] && [ "${head:36:4}" = 0800 ]
}

mkdir -p "$out_dir"
tmp_out="$out.partial"
trap 'rm -rf "$work"; rm -f "$tmp_out"' EXIT
: >"$tmp_out"
: >"$work/seen"

total_files=0
for p in "${packages[@]}"; do
    deb=("$work/${p}"_*_mipsel.deb)
    if [ ! -f "${deb[0]}" ]; then
        echo "fetch-bench-payload: no .deb downloaded for $p" >&2
        exit 1
    fi
    version="$(dpkg-deb -f "${deb[0]}" Version)"
    root="$work/root-$p"
    dpkg-deb -x "${deb[0]}" "$root"
    count=0
    bytes=0
    while IFS= read -r -d '' rel; do
        f="$root/${rel#./}"
        case "$rel" in */gconv/*) continue ;; esac
        is_mipsel_elf "$f" || continue
        sum="$(sha256sum <"$f")"
        grep -qxF "$sum" "$work/seen" && continue
        echo "$sum" >>"$work/seen"
        cat "$f" >>"$tmp_out"
        count=$((count + 1))
        bytes=$((bytes + $(stat -c %s "$f")))
    done < <(cd "$root" && find . -type f -print0 | LC_ALL=C sort -z)
    echo "fetch-bench-payload: $p $version: $count ELF files, $bytes bytes" >&2
    total_files=$((total_files + count))
done

size="$(stat -c %s "$tmp_out")"
if [ "$size" -lt "$min_bytes" ]; then
    echo "fetch-bench-payload: payload of $size bytes is below $min_bytes bytes" >&2
    exit 1
fi
mv "$tmp_out" "$out"
echo "fetch-bench-payload: wrote $out: $total_files files, $size bytes" >&2
