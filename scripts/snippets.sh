#!/usr/bin/env bash
# Keeps the code shown in README.md and docs/*.md the same as files that the build compiles, so
# that no snippet can go wrong unnoticed: CMake builds those files and CTest runs the complete
# programs among them against the simulator.
#
# A fenced block is tied to its file by the line just before it:
#   <!-- snippet: examples/my-app/main.cpp -->          the whole file
#   <!-- snippet: examples/my-app/app_test.cpp#mock --> the lines between two lines "// [mock]"
#                                                       ("# [mock]" in CMake files)
# Every C++ block must be tied to a file; blocks in other languages may be. A tied C++ file must
# be named by a CMakeLists.txt in its directory or above, so that the build compiles it
# (examples/my-app/CMakeLists.txt, a project of its own, is built by tests/my-app/run.sh).
#
# Usage: scripts/snippets.sh           check; exit 1 naming each block that differs
#        scripts/snippets.sh --update  rewrite the blocks from their files
set -euo pipefail
cd "$(dirname "$0")/.."

update=false
[ "${1:-}" = "--update" ] && update=true
failures=0
fail() { echo "snippets: $*" >&2; failures=$((failures + 1)); }

# The blocks of a page, one a line: KIND LINE_OF_FENCE LINE_OF_CLOSING_FENCE SOURCE, KIND being
# "tied" (SOURCE the marker's file and region) or "untied" (SOURCE the block's language).
blocks() {
  awk '
    /^ *```/ {
      if (!open) {
        open = 1; start = NR; language = $0; sub(/^ *```/, "", language)
        tied = (previous ~ /^<!-- snippet: [^ ]+ -->$/)
        source = tied ? previous : language
        if (tied) { sub(/^<!-- snippet: /, "", source); sub(/ -->$/, "", source) }
      } else {
        open = 0
        print (tied ? "tied" : "untied"), start, NR, source
      }
    }
    { previous = $0 }
    END { if (open) print "unclosed", start, NR, "-" }' "$1"
}

# The text a source names: the whole file, or the lines between its two markers of `region`,
# without the indentation they share.
source_text() {
  local file=${1%%#*} region=""
  [[ "$1" == *"#"* ]] && region=${1#*#}
  [ -f "$file" ] || return 1
  if [ -z "$region" ]; then
    cat "$file"
    return
  fi
  awk -v region="$region" '
    {
      line = $0; sub(/^[ \t]*/, "", line); sub(/[ \t]*$/, "", line)
      if (line == "// [" region "]" || line == "# [" region "]") { marks++; next }
      if (marks != 1) next
      lines[++count] = $0
      if ($0 ~ /[^ ]/) {
        match($0, /^ */)
        if (indent == "" || RLENGTH < indent) indent = RLENGTH
      }
    }
    END {
      for (i = 1; i <= count; i++) print substr(lines[i], indent + 1)
      exit marks == 2 ? 0 : 1
    }' "$file"
}

# Whether a CMakeLists.txt in the file's directory or above names it (by its path from there).
built() {
  local file=$1 dir relative
  dir=$(dirname "$file")
  relative=$(basename "$file")
  while :; do
    [ -f "$dir/CMakeLists.txt" ] && grep -qF -- "$relative" "$dir/CMakeLists.txt" && return 0
    [ "$dir" = . ] && return 1
    relative=$(basename "$dir")/$relative
    dir=$(dirname "$dir")
  done
}

pages=(README.md docs/*.md)
tied_count=0
for page in "${pages[@]}"; do
  replacement=$(mktemp)
  cursor=1
  while read -r kind start end source; do
    case "$kind" in
      unclosed)
        fail "$page:$start: a block that is never closed"
        continue
        ;;
      untied)
        if [[ "$source" =~ ^(cpp|c\+\+|cxx|hpp)$ ]]; then
          fail "$page:$start: a C++ block without a '<!-- snippet: FILE -->' line before it"
        fi
        continue
        ;;
    esac
    tied_count=$((tied_count + 1))
    file=${source%%#*}
    if ! expected=$(source_text "$source"); then
      fail "$page:$start: $source: no such file, or not exactly two '[${source#*#}]' marker lines"
      continue
    fi
    if [[ "$file" =~ \.(cpp|h|hpp)$ ]] && ! built "$file"; then
      fail "$page:$start: $file is named by no CMakeLists.txt, so no build compiles it"
    fi
    shown=$(sed -n "$((start + 1)),$((end - 1))p" "$page")
    if [ "$shown" != "$expected" ]; then
      if $update; then
        sed -n "${cursor},${start}p" "$page" >> "$replacement"
        printf '%s\n' "$expected" >> "$replacement"
        cursor=$end
        echo "snippets: $page:$start: updated from $source"
      else
        fail "$page:$start: the block differs from $source (scripts/snippets.sh --update copies it):"
        diff <(printf '%s\n' "$shown") <(printf '%s\n' "$expected") | sed 's/^/  /' >&2 || true
      fi
    fi
  done < <(blocks "$page")
  if $update && [ "$cursor" -gt 1 ]; then
    sed -n "${cursor},\$p" "$page" >> "$replacement"
    cat "$replacement" > "$page"
  fi
  rm -f "$replacement"
done

if [ "$failures" -gt 0 ]; then
  echo "snippets: $failures problems in the code shown by ${pages[*]}" >&2
  exit 1
fi
echo "snippets: the $tied_count tied blocks of ${#pages[@]} pages are their files"
