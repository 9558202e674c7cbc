#!/usr/bin/env bash
# Prints what the shared library is made of, by component, from its symbol table: the library's
# own code and data, Asio, fmt, the standard library (each counted where its instantiations land,
# e.g. std::vector of an Asio socket under the standard library), the rest of the symbols, and
# what no symbol covers (relocations, unwind and dynamic-symbol tables, headers). Fails when the
# stripped file is larger than the bound.
# Usage: library-size.sh <nm> <library with its symbol table> <stripped library> <bound in bytes>
set -euo pipefail
nm=$1 library=$2 stripped=$3 bound=$4
size=$(stat -c %s "$stripped")

# Each symbol once (aliases such as a constructor's two names share an address), by the first
# name of its mangled form: _ZN4Orva..., _ZNSt..., _ZN5boost..., _ZN3fmt...; what lies in .bss
# takes no room in the file.
"$nm" -S -t d --defined-only "$library" | awk -v total="$size" '
  NF == 4 && $3 !~ /^[bB]$/ && !seen[$1]++ {
    name = $4
    sub(/^_Z/, "", name)
    while (name ~ /^(TV|TI|TS|TT|GV|GR|Th|Tv|Tc|Z)/) {
      if (name ~ /^T[hv]/) sub(/^T[hv]n?[0-9_]+_/, "", name)
      else if (name ~ /^Z/) name = substr(name, 2)
      else name = substr(name, 3)
    }
    sub(/^N/, "", name)
    sub(/^[rVK]+/, "", name)
    if (name ~ /^(4Orva|3qor)/) part = "the library itself"
    else if (name ~ /^5boost/) part = "Asio (Boost)"
    else if (name ~ /^3fmt/) part = "fmt"
    else if (name ~ /^(S[tabsiod]|9__gnu_cxx|10__cxxabiv1)/) part = "the standard library"
    else part = "other symbols"
    bytes[part] += $2
    covered += $2
  }
  END {
    printf "Stripped %s: %d bytes (%d KiB)\n", "library", total, (total + 1023) / 1024
    n = split("the library itself|Asio (Boost)|fmt|the standard library|other symbols", order, "|")
    for (i = 1; i <= n; i++)
      printf "  %-24s %8d bytes\n", order[i], bytes[order[i]]
    printf "  %-24s %8d bytes\n", "no symbol: literals, tables", total - covered
  }'
if [ "$size" -gt "$bound" ]; then
  echo "FAIL: the stripped library is $size bytes, above the bound of $bound"
  exit 1
fi
echo "within the bound of $bound bytes"
