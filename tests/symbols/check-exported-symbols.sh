#!/usr/bin/env bash
# Fails when the shared library exports a symbol outside its public API: anything but the names
# that the public headers mark ORVA_IPC_API (classes and functions of namespace Orva::Ipc, with
# their members, type information and virtual tables), or a private class nested in one of them.
# Every public name must be exported, too, and so must the event loop's per-thread state, which an
# application running its own io_context shares with the library. Exits 77 (skipped) for a static
# library.
# Usage: check-exported-symbols.sh <nm> <library> <public include directory>
set -euo pipefail
nm=$1 library=$2 include_dir=$3

case "$library" in
  *.so | *.so.*) ;;
  *) echo "static library, nothing is exported: skipped"; exit 77 ;;
esac

# "class ORVA_IPC_API UdpSocket : ...", "struct ORVA_IPC_API IpConfig", "ORVA_IPC_API ... GetTZfromID("
mapfile -t public < <(
  cat "$include_dir"/*.h |
    sed -nE 's/^(class|struct) ORVA_IPC_API ([A-Za-z_][A-Za-z0-9_]*).*/\2/p
             s/^ORVA_IPC_API [^(]*[^A-Za-z0-9_(]([A-Za-z_][A-Za-z0-9_]*)\(.*/\1/p' |
    sort -u)
if [ "${#public[@]}" -eq 0 ]; then
  echo "no ORVA_IPC_API names found under $include_dir"
  exit 1
fi
names=$(IFS='|'; echo "${public[*]}")
special='(typeinfo for |typeinfo name for |vtable for |VTT for |(non-)?virtual thunk to )?'
allowed="^${special}Orva::Ipc::(${names})([:(\[]|$)"
loop_state='^(guard variable for )?boost::asio::detail::(call_stack|keyword_tss_ptr)<'

symbols=$("$nm" -DC --defined-only "$library" | sed -E 's/^[0-9a-fA-F]* *[A-Za-z] //')
outside=$(grep -vE "$allowed" <<< "$symbols" | grep -vE "$loop_state" || true)
private=$(grep -E "Orva::Ipc::(${names})(::[A-Za-z_][A-Za-z0-9_]*)*::Impl([:(]|$)" \
  <<< "$symbols" || true)

status=0
if [ -n "$outside" ] || [ -n "$private" ]; then
  echo "exported but not public API:"
  printf '%s\n' "$outside" "$private" | sed '/^$/d' | sort -u | head -n 50
  status=1
fi
if ! grep -qE '^boost::asio::detail::keyword_tss_ptr<.*>::value_$' <<< "$symbols"; then
  echo "not exported: the event loop's per-thread state (boost::asio::detail::keyword_tss_ptr)"
  status=1
fi
for name in "${public[@]}"; do
  if ! grep -qE "^${special}Orva::Ipc::${name}([:(\[]|$)" <<< "$symbols"; then
    echo "public but not exported: Orva::Ipc::$name"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "$(wc -l <<< "$symbols") exported symbols, all public: ${public[*]}"
exit "$status"
