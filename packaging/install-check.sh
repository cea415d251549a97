#!/usr/bin/env bash
# packaging/install-check.sh PACKAGE_DIR CACHE_DIR: the armel packages as a camera's firmware
# engineer installs them. A Debian bookworm armel root (debootstrap from the Debian mirror apt uses
# here, run under qemu-arm through binfmt) is made once and kept in CACHE_DIR; each check works in a
# fresh copy of it, installs the packages with apt (which resolves their dependencies from the
# mirror), runs every installed program's --help and --version there, and compares each package's
# Depends with what its programs link: the packages of their NEEDED libraries, each at the lowest
# version that has every versioned symbol they use (the libraries' own symbols or shlibs files).
# Where the machine cannot run it (not root, no binfmt for ARM, no mirror), it says so and ends 0.
set -euo pipefail
pkgdir=$1
cache=$2
suite=bookworm
say() { echo "package check: $*"; }
skip() { say "skipped: $*"; exit 0; }

[ "$(id -u)" -eq 0 ] || skip "debootstrap and chroot need root"
for tool in debootstrap qemu-arm-static chroot readelf; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (deps/package/check.txt)"
done
# The kernel must hand ARM programs to qemu by itself: apt and dpkg start programs in the root.
binfmt=/proc/sys/fs/binfmt_misc
if [ ! -e "$binfmt/register" ]; then
  mount -t binfmt_misc binfmt_misc "$binfmt" 2>/dev/null || true
fi
if [ -e "$binfmt/register" ] && [ ! -e "$binfmt/qemu-arm" ] && command -v update-binfmts >/dev/null; then
  update-binfmts --enable qemu-arm >/dev/null 2>&1 || true
fi
[ "$(head -1 "$binfmt/qemu-arm" 2>/dev/null)" = enabled ] || skip "no binfmt handler for ARM programs (qemu-user-static, binfmt_misc)"
mirror=$(apt-get indextargets --format '$(REPO_URI) $(RELEASE)' 2>/dev/null | awk -v s=$suite '$2 == s { print $1; exit }')
[ -n "$mirror" ] || skip "apt here has no source for Debian $suite"
probe=$(mktemp)
if ! timeout 60 /usr/lib/apt/apt-helper download-file "${mirror%/}/dists/$suite/Release" "$probe" >/dev/null 2>&1; then
  rm -f "$probe"
  skip "the Debian mirror $mirror cannot be reached"
fi
rm -f "$probe"
debs=("$pkgdir"/*_armel.deb)
[ -e "${debs[0]}" ] || { say "no armel packages in $pkgdir (./run package --target arm)"; exit 1; }

base="$cache/base"
if [ ! -f "$base/.complete" ]; then
  say "making the $suite armel root in $base (once; minutes under qemu-arm)"
  rm -rf "$base"
  mkdir -p "$cache"
  start=$SECONDS
  timeout 3600 debootstrap --arch=armel --variant=minbase "$suite" "$base" "$mirror" >"$cache/debootstrap.log" 2>&1 || {
    tail -20 "$cache/debootstrap.log"
    say "debootstrap failed (log: $cache/debootstrap.log)"
    exit 1
  }
  # The package lists too, so that a check downloads only what it installs.
  chroot "$base" apt-get update -q >/dev/null
  touch "$base/.complete"
  say "root made in $((SECONDS - start)) s"
fi

root="$cache/work"
cleanup() {
  umount "$root/proc" 2>/dev/null || true
  rm -rf "$root"
}
trap cleanup EXIT
cleanup
cp -a "$base" "$root"
mount -t proc proc "$root/proc"
cp /etc/resolv.conf "$root/etc/resolv.conf"
mkdir -p "$root/tmp/orva"
cp "${debs[@]}" "$root/tmp/orva/"
in_root() { chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LC_ALL=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"; }
install() {
  in_root sh -c 'apt-get install -y --no-install-recommends -o Dpkg::Use-Pty=0 /tmp/orva/*.deb'
}

status=0
start=$SECONDS
say "apt-get install ${debs[*]##*/}"
if ! install; then
  # The root's package lists may name versions the mirror has replaced since.
  say "trying again with fresh package lists"
  in_root apt-get update -q >/dev/null
  install || { say "the install failed"; exit 1; }
fi
say "installed in $((SECONDS - start)) s"

# Each installed program answers --help and --version there.
for deb in "${debs[@]}"; do
  pkg=$(dpkg-deb -f "$deb" Package)
  for prog in $(in_root dpkg -L "$pkg" | grep '^/usr/bin/'); do
    name=${prog##*/}
    for request in --help --version; do
      rc=0
      out=$(in_root "$prog" "$request" 2>&1) || rc=$?
      echo "\$ $name $request  (status $rc)"
      printf '%s\n' "$out" | sed 's/^/  /'
      case "$request:$rc:$out" in
        --help:0:"usage: $name"*|--version:0:"$name "[0-9]*) ;;
        *) say "$name $request: wrong answer or status"; status=1 ;;
      esac
    done
  done
done

# The lowest version of package $1 whose library $2 (a soname) has every versioned symbol listed
# on standard input ("symbol@VERSION" lines): from the package's symbols file, else its shlibs
# entry; empty when neither says.
min_version() {
  local pkg=$1 soname=$2 info="$root/var/lib/dpkg/info"
  if [ -f "$info/$pkg:armel.symbols" ]; then
    awk -v lib="$soname" 'NR == FNR { want[$1] = 1; next }
      /^[^ *|#]/ { inlib = ($1 == lib); next }
      inlib && ($1 in want) { print $2 }' - "$info/$pkg:armel.symbols"
  elif [ -f "$info/$pkg:armel.shlibs" ]; then
    cat >/dev/null
    awk -v lib="${soname%%.so*}" -v v="${soname##*.so.}" '$1 == lib && $2 == v && $5 != "" { print $5 }' \
      "$info/$pkg:armel.shlibs" | tr -d '()'
  fi | sort -V | tail -1
}

needed() { readelf -d "$root$1" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'; }

# The package of every library the installed programs need, asked of dpkg once (each start of a
# program in the root costs a second under the emulator). bookworm's packages still list their
# libraries under /lib; the root's /lib leads to /usr/lib.
programs=$(for deb in "${debs[@]}"; do in_root dpkg -L "$(dpkg-deb -f "$deb" Package)" | grep '^/usr/bin/'; done)
declare -A owner_of=()
paths=()
for soname in $(for prog in $programs; do needed "$prog"; done | sort -u); do
  paths+=("/lib/arm-linux-gnueabi/$soname" "/usr/lib/arm-linux-gnueabi/$soname")
done
while IFS= read -r line; do
  # "package:arch: /path"
  owner_of[${line##*/}]=${line%%:*}
done < <(in_root dpkg -S "${paths[@]}" 2>/dev/null)

# What one installed program links: "package version" per NEEDED library.
linked() {
  local prog=$1 soname owner
  for soname in $(needed "$prog"); do
    owner=${owner_of[$soname]:-}
    if [ -z "$owner" ]; then
      echo "UNRESOLVED:$soname"
      continue
    fi
    echo "$owner $(objdump -T "$root$prog" | awk '/\*UND\*/ { v = $(NF-1); gsub(/[()]/, "", v); print $NF "@" v }' |
      min_version "$owner" "$soname")"
  done
}

for deb in "${debs[@]}"; do
  pkg=$(dpkg-deb -f "$deb" Package)
  declared=$(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/^ *//; s/ *$//' | sort)
  computed=$(
    for prog in $(in_root dpkg -L "$pkg" | grep '^/usr/bin/'); do linked "$prog"; done | sort -V |
      awk '{ best[$1] = $2 } END { for (p in best) print best[p] == "" ? p : p " (>= " best[p] ")" }' | sort)
  if [ "$declared" = "$computed" ]; then
    say "$pkg: Depends is what its programs link: $(echo $declared | sed 's/) /), /g')"
  else
    say "$pkg: Depends differs from what its programs link"
    diff <(echo "$declared") <(echo "$computed") | sed -n 's/^</  declared:/p; s/^>/  linked:  /p' || true
    status=1
  fi
done
exit $status
