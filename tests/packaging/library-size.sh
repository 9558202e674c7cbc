#!/usr/bin/env bash
# Prints what the shared library is made of and fails when the stripped file is larger than the
# device's bound:
# - by component, from its symbol table: the library's own code and data, Asio, fmt, the standard
#   library (each counted where its instantiations land, e.g. std::vector of an Asio socket under
#   the standard library), the rest of the symbols, and what no symbol covers;
# - by section of the stripped file, with the part of each that symbols cover, so that what no
#   symbol covers has a name: string literals (.rodata), relocations (.rel.*), exception tables
#   (.ARM.extab, .ARM.exidx), the dynamic symbol table (.dynsym, .dynstr, .gnu.*), and the file's
#   headers, section table and alignment.
# Usage: library-size.sh <nm> <library with its symbol table> <stripped library> [bound in bytes]
set -euo pipefail
nm=$1 library=$2 stripped=$3
# The device's budget for the library, every feature kept: what it measured when the bound was
# last lowered, and a margin. The file grows and shrinks by whole pages (4 KiB) as the code does:
# the data made read-only after relocation ends on a page boundary, and the gap before it takes
# up what the code gains or loses within a page.
bound=${4:-240000}
size=$(stat -c %s "$stripped")

# Each symbol once (aliases such as a constructor's two names share an address), by the first
# name of its mangled form: _ZN4Orva..., _ZNSt..., _ZN5boost..., _ZN3fmt...; what lies in .bss
# takes no room in the file. The stripped file keeps every address, so the sections read from it
# place the build's symbols.
{
  readelf -SW "$stripped" | sed -n 's/^ *\[ *[0-9]*\] //p' |
    awk '$1 != "NULL" { print "section", $1, $2, $3, $5 }'
  "$nm" -S -t d --defined-only "$library" | awk 'NF == 4 { print "symbol", $1, $2, $3, $4 }'
} | awk -v total="$size" '
  function hex(text,    value, i) {
    value = 0
    for (i = 1; i <= length(text); i++)
      value = value * 16 + index("0123456789abcdef", tolower(substr(text, i, 1))) - 1
    return value
  }
  $1 == "section" {
    # name, type, address (hex), size (hex)
    name[++sections] = $2
    nobits[sections] = ($3 == "NOBITS")
    start[sections] = hex($4)
    size_of[sections] = hex($5)
    next
  }
  $1 == "symbol" && $4 !~ /^[bB]$/ && !seen[$2]++ {
    address = $2 + 0
    bytes = $3 + 0
    symbol = $5
    sub(/^_Z/, "", symbol)
    while (symbol ~ /^(TV|TI|TS|TT|GV|GR|Th|Tv|Tc|Z)/) {
      if (symbol ~ /^T[hv]/) sub(/^T[hv]n?[0-9_]+_/, "", symbol)
      else if (symbol ~ /^Z/) symbol = substr(symbol, 2)
      else symbol = substr(symbol, 3)
    }
    sub(/^N/, "", symbol)
    sub(/^[rVK]+/, "", symbol)
    if (symbol ~ /^(4Orva|3qor)/) part = "the library itself"
    else if (symbol ~ /^5boost/) part = "Asio (Boost)"
    else if (symbol ~ /^3fmt/) part = "fmt"
    else if (symbol ~ /^(S[tabsiod]|9__gnu_cxx|10__cxxabiv1)/) part = "the standard library"
    else part = "other symbols"
    component[part] += bytes
    covered += bytes
    for (i = 1; i <= sections; i++) {
      if (address >= start[i] && address < start[i] + size_of[i] && start[i] > 0) {
        in_symbols[i] += bytes
        break
      }
    }
  }
  END {
    printf "Stripped %s: %d bytes (%d KiB)\n", "library", total, (total + 1023) / 1024
    n = split("the library itself|Asio (Boost)|fmt|the standard library|other symbols", order, "|")
    for (i = 1; i <= n; i++)
      printf "  %-28s %8d bytes\n", order[i], component[order[i]]
    printf "  %-28s %8d bytes\n", "no symbol (by section below)", total - covered
    printf "By section: %8s %12s %12s\n", "bytes", "in symbols", "in none"
    in_file = 0
    for (i = 1; i <= sections; i++) {
      if (nobits[i]) continue
      in_file += size_of[i]
      printf "  %-20s %8d %12d %12d\n", name[i], size_of[i], in_symbols[i],
        size_of[i] - in_symbols[i]
    }
    printf "  %-20s %8d %12d %12d\n", "headers, alignment", total - in_file, 0, total - in_file
  }'
if [ "$size" -gt "$bound" ]; then
  echo "FAIL: the stripped library is $size bytes, above the bound of $bound"
  exit 1
fi
echo "within the bound of $bound bytes"
