#!/usr/bin/env bash
# Checks each program's manual page against its --help, which CLI11 writes from the same option
# tables by other code: every command, at every depth, has its section, and every option and
# argument that --help lists for a command appears in that command's section; the hand-written
# sections are there; and man finds nothing to warn about.
#
# Usage: check-man-pages.sh PROGRAM...
# ORVA_IPC_EMULATOR names the command that runs the target's programs in a cross build.
set -euo pipefail
read -r -a emulator <<< "${ORVA_IPC_EMULATOR:-}"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# The names --help lists in one of its sections (Positionals, Options, Subcommands), one a line:
# the first word of each entry, its comma-separated names split. Entries are indented by two
# spaces, or four inside an option group; wrapped descriptions by many more.
listed() {
  local section=$1
  awk -v want="$section" '
    /^[^ ]/ { current = $0; sub(/:$/, "", current); next }
    /^  Options:$/ { current = "Options"; next }
    current == want && /^(  |    )[^ ]/ {
      n = split($1, names, ",")
      for (i = 1; i <= n; i++) print names[i]
    }'
}

# The text of the page's part for `command` ("" for the program's own options): from its heading
# to the next heading of the same or a higher level, with the markup of names taken away.
part() {
  local page=$1 name=$2 command=$3
  if [ -z "$command" ]; then
    awk '/^\.SH "?OPTIONS"?$/ { on = 1; next } on && /^\.SH / { exit } on' "$page"
  else
    awk -v heading=".SS \"$name $command" '
      index($0, heading) == 1 && (substr($0, length(heading) + 1, 1) ~ /^[ "]$/) { on = 1; next }
      on && /^\.S[SH] / { exit }
      on' "$page"
  fi | sed -e 's/\\-/-/g' -e 's/\\f[BIRP]//g'
}

check_command() {
  local program=$1 name=$2 page=$3 command=$4
  local help text
  # shellcheck disable=SC2086
  help=$("${emulator[@]}" "$program" $command --help)
  text=$(part "$page" "$name" "$command")
  if [ -n "$command" ] && [ -z "$text" ]; then
    fail "$name: no section for '$command'"
    return
  fi
  local word
  while read -r word; do
    [ -n "$word" ] || continue
    # A command's own --help is listed once, for the program.
    [ -n "$command" ] && { [ "$word" = "-h" ] || [ "$word" = "--help" ]; } && continue
    checked=$((checked + 1))
    # grep reads to the end: with -q it would stop at the first match, and pipefail would take
    # tr's SIGPIPE on a long part for a missing word.
    tr ' ,' '\n\n' <<< "$text" | grep -xF -- "$word" > /dev/null ||
      fail "$name ${command:-(top level)}: '$word' is in --help but not in its part of the page"
  done < <(listed Options <<< "$help"; listed Positionals <<< "$help")
  local sub
  while read -r sub; do
    [ -n "$sub" ] || continue
    check_command "$program" "$name" "$page" "${command:+$command }$sub"
  done < <(listed Subcommands <<< "$help")
}

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
for program in "$@"; do
  name=$(basename "$program")
  page=$scratch/$name.1
  "${emulator[@]}" "$program" --man-page > "$page"
  checked=0
  check_command "$program" "$name" "$page" ""
  [ "$checked" -gt 0 ] || fail "$name: read no option from --help"
  for section in ENVIRONMENT "EXIT STATUS" EXAMPLES; do
    grep -qE "^\.SH \"?$section\"?$" "$page" || fail "$name: no $section section"
  done
  if [ "$name" = orva-ipc ]; then
    awk '/^\.SH "?ENVIRONMENT"?$/ { on = 1; next } on && /^\.SH / { exit } on' "$page" |
      grep -q ORVA_IPC_SERVER || fail "$name: ENVIRONMENT does not name ORVA_IPC_SERVER"
  fi
  # As lintian reads a page: any warning of man or groff is a fault of the page.
  if command -v man > /dev/null; then
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 -Z \
                 "$page" 2>&1 > /dev/null || true)
    [ -z "$warnings" ] || fail "$name: man warns: $warnings"
  fi
  echo "$name: the page holds its $checked options and arguments of --help"
done
exit $((failures > 0))
