#!/usr/bin/env bash
# Checks what the Debian packages in a directory carry, as a device integrator relies on it:
# - every library, CMake package and pkg-config file lies in the multiarch directory;
# - every program and shared library is stripped, and a -dbgsym package holds its symbols under
#   its build id; none carries a RUNPATH or a .comment section, and static archives carry no
#   debug information;
# - every program and shared library has read-only relocations bound at start and the stack
#   protector (the packages come only from builds with Debian's flags);
# - every directory is 0755 and every file 0644 or 0755, the debug files 0644, whatever the umask
#   of the build;
# - the shared library's package has a symbols file, and its shlibs accept any later version;
# - the runtime package holds the library alone, and the stand-in platform library is in packages
#   of its own, or, with --no-stand-in, in no package and no dependency at all;
# - the tools' package depends on no capture library: the monitor, which links it, is in a
#   package of its own;
# - each installed program runs from the unpacked tree (with the loader pointed at its library
#   directory), and its man page is the one the program writes from its option tables.
#
# Usage: check-debs.sh <packages dir> <multiarch triplet> [--no-stand-in]
# ORVA_IPC_EMULATOR names the command that runs the target's programs in a cross build.
set -euo pipefail
packages=$1
triplet=$2
stand_in=true
[ "${3:-}" = "--no-stand-in" ] && stand_in=false
read -r -a emulator <<< "${ORVA_IPC_EMULATOR:-}"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

shopt -s nullglob
debs=("$packages"/*.deb)
ddebs=("$packages"/*.ddeb)
[ ${#debs[@]} -gt 0 ] || { echo "no packages in $packages"; exit 1; }
for package in "${debs[@]}" "${ddebs[@]}"; do
  dpkg -x "$package" "$scratch/root"
done
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }

# Multiarch: under lib only the triplet's directory and the debug symbols.
for package in "${debs[@]}"; do
  while read -r path; do
    case "$path" in
      /usr/lib/ | /usr/lib/"$triplet"/* | /usr/lib/"$triplet"/ | /usr/lib/debug/*) ;;
      /usr/lib/* | /lib/*) fail "$(basename "$package"): $path is outside lib/$triplet" ;;
    esac
  done < <(contents "$package")
done

# Whether an ELF file carries debug information. The section list is read whole first: under
# pipefail, grep -q ending the pipe early would make a writing readelf fail the test.
has_debug_info() {
  local sections
  sections=$(readelf -S "$1" 2> /dev/null) || return 1
  grep -q '\.debug_info' <<< "$sections"
}

# Stripped, with the symbols under the build id.
while read -r elf; do
  name=${elf#"$scratch/root"}
  if has_debug_info "$elf"; then
    fail "$name is not stripped"
  fi
  id=$(readelf -n "$elf" | sed -n 's/.*Build ID: \([0-9a-f]*\)/\1/p')
  debug=$scratch/root/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
  if [ -z "$id" ] || ! has_debug_info "$debug"; then
    fail "$name: no debug symbols for build id '$id' in a -dbgsym package"
  fi
  dynamic=$(readelf -d "$elf")
  if grep -qE '\((RUNPATH|RPATH)\)' <<< "$dynamic"; then
    fail "$name carries a RUNPATH: $(grep -E '\((RUNPATH|RPATH)\)' <<< "$dynamic")"
  fi
  segments=$(readelf -lW "$elf")
  imports=$(readelf --dyn-syms -W "$elf")
  grep -qE '\(FLAGS\).*BIND_NOW' <<< "$dynamic" || fail "$name: not bound at start"
  grep -q GNU_RELRO <<< "$segments" || fail "$name: no read-only relocations"
  grep -q ' UND __stack_chk_fail' <<< "$imports" || fail "$name: no stack protector"
  sections=$(readelf -SW "$elf")
  ! grep -q ' \.comment ' <<< "$sections" || fail "$name has a .comment section"
done < <(find "$scratch/root/usr/bin" "$scratch/root/usr/lib/$triplet" "$scratch/root/usr/libexec" \
           -type f \( -name '*.so.*' -o -perm -u+x \) 2> /dev/null)

# Modes, as the archives hold them (not as dpkg -x leaves them under this umask).
for package in "${debs[@]}" "${ddebs[@]}"; do
  bad=$(dpkg-deb -c "$package" | awk '
    $1 ~ /^d/ && $1 != "drwxr-xr-x" { print $1, $6 }
    $1 ~ /^-/ && $6 ~ /\.debug$/ && $1 != "-rw-r--r--" { print $1, $6; next }
    $1 ~ /^-/ && $1 != "-rw-r--r--" && $1 != "-rwxr-xr-x" { print $1, $6 }')
  [ -z "$bad" ] || fail "$(basename "$package"): modes other than 0755 and 0644: $bad"
done

# Static archives: no debug information (16 MB of the test kit's 17).
while read -r archive; do
  has_debug_info "$archive" && fail "${archive#"$scratch/root"} carries debug information"
  sections=$(readelf -SW "$archive")
  ! grep -q ' \.comment ' <<< "$sections" || fail "${archive#"$scratch/root"} has .comment sections"
done < <(find "$scratch/root/usr/lib/$triplet" -name '*.a' 2> /dev/null)

# The runtime package: the library, its link and the package's documents, nothing else.
runtime=("$packages"/liborva-ipc[0-9]*_*.deb)
if [ ${#runtime[@]} -eq 1 ]; then
  extra=$(contents "${runtime[0]}" | grep -v -e '/$' -e "^/usr/lib/$triplet/liborva-ipc\.so\.[0-9.]*$" \
            -e '^/usr/share/doc/' -e '^/usr/share/lintian/overrides/' || true)
  [ -z "$extra" ] || fail "runtime package carries more than the library: $extra"
fi

# The shared library's package: symbols with the version that brought each, shlibs with ">=".
if [ ${#runtime[@]} -eq 1 ] && contents "${runtime[0]}" | grep -q '\.so\.'; then
  dpkg-deb -e "${runtime[0]}" "$scratch/control"
  [ -s "$scratch/control/symbols" ] || fail "$(basename "${runtime[0]}") has no symbols file"
  grep -q '(>= ' "$scratch/control/shlibs" ||
    fail "shlibs pins the exact version: $(cat "$scratch/control/shlibs")"
fi

# The stand-in: in its own packages, which the others name, or nowhere.
all_contents=$(for package in "${debs[@]}"; do contents "$package" | sed "s|^|$(basename "$package") |"; done)
all_depends=$(for package in "${debs[@]}"; do dpkg-deb -f "$package" Depends; done)
if $stand_in; then
  misplaced=$(grep -E 'libhostcore\.so|HostCore\.h' <<< "$all_contents" |
                grep -v -E '^libhostcore(0|-dev)_' || true)
  [ -z "$misplaced" ] || fail "stand-in outside its packages: $misplaced"
  grep -q 'libhostcore0 (= ' <<< "$all_depends" || fail "nothing depends on libhostcore0"
else
  found=$(grep -E ' .*(libhostcore|HostCore\.h)' <<< "$all_contents" || true)
  [ -z "$found" ] || fail "a device build packages the stand-in: $found"
  ! grep -q libhostcore <<< "$all_depends" || fail "a device build depends on the stand-in"
fi

# The tools without the capture library; the monitor with it, in a package of its own.
tools=("$packages"/orva-ipc-tools_*.deb)
monitor=("$packages"/orva-ipc-monitor_*.deb)
if [ ${#tools[@]} -eq 1 ]; then
  depends=$(dpkg-deb -f "${tools[0]}" Depends)
  ! grep -q libpcap <<< "$depends" || fail "orva-ipc-tools depends on the capture library: $depends"
  [ ${#monitor[@]} -eq 1 ] || fail "no orva-ipc-monitor package beside orva-ipc-tools"
fi
if [ ${#monitor[@]} -eq 1 ]; then
  contents "${monitor[0]}" | grep -q '^/usr/libexec/orva-ipc/orva-ipc-monitor$' ||
    fail "orva-ipc-monitor does not hold /usr/libexec/orva-ipc/orva-ipc-monitor"
  grep -q libpcap <<< "$(dpkg-deb -f "${monitor[0]}" Depends)" ||
    fail "orva-ipc-monitor does not depend on the capture library"
fi

# Programs: run from the unpacked tree, man page as the program writes it.
export LD_LIBRARY_PATH=$scratch/root/usr/lib/$triplet${ORVA_IPC_PLATFORM_ROOT:+:$ORVA_IPC_PLATFORM_ROOT/lib}
for program in "$scratch/root/usr/bin"/*; do
  name=$(basename "$program")
  page=$scratch/root/usr/share/man/man1/$name.1.gz
  if ! "${emulator[@]}" "$program" --help > /dev/null; then
    fail "$name --help does not run from $scratch/root"
    continue
  fi
  [ -e "$page" ] || { fail "$name has no man page"; continue; }
  # The program writes its page from its option tables; the first two lines (a comment and the
  # title with its date) may differ.
  shipped=$(zcat "$page")
  fresh=$("${emulator[@]}" "$program" --man-page)
  if ! diff <(sed '1,2d' <<< "$shipped") <(sed '1,2d' <<< "$fresh") > "$scratch/man.diff"; then
    fail "$name: man page differs from what the program writes"
    cat "$scratch/man.diff"
  fi
done

[ "$failures" -eq 0 ] && echo "packages: contents as expected ($(ls "$packages" | grep -c 'deb$') files)"
exit $((failures > 0))
