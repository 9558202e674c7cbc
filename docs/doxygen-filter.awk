# Doxygen input filter: lets the headers keep plain // comments. The opening comment of a file
# becomes its file description, a comment above a declaration that declaration's, and a comment
# after one on the same line its trailing description. Comments inside function bodies stay
# ordinary comments, so implementation notes stay out of the reference.
function count(text, ch,    n, i) {
    n = 0
    for (i = 1; i <= length(text); i++)
        if (substr(text, i, 1) == ch)
            n++
    return n
}
BEGIN { opening = 1; depth = 0; bodyDepth = -1; previous = "" }
{
    line = $0
    if (opening && line ~ /^\/\/ /) {
        if (!started) { print "/// @file"; started = 1 }
        sub(/^\/\/ /, "/// ", line)
        print line
        next
    }
    opening = 0
    inBody = bodyDepth >= 0
    if (!inBody && line ~ /^[ \t]*\/\/ /) {
        sub(/\/\/ /, "/// ", line)
        print line
        next
    }
    code = line
    sub(/[ \t]*\/\/ .*$/, "", code)
    # A trailing comment after a declaration; not after a closing brace, nor inside a string.
    if (!inBody && code != line && code !~ /^[ \t]*(\}.*)?$/ && count(code, "\"") % 2 == 0)
        sub(/[ \t]\/\/ /, " ///< ", line)
    # A brace that opens after a parameter list or a condition opens a function body.
    opens = count(code, "{")
    closes = count(code, "}")
    if (opens > closes && bodyDepth < 0) {
        before = code
        sub(/[ \t]*\{[^{]*$/, "", before)
        if (before ~ /^[ \t]*$/)
            before = previous
        if (before ~ /\)[ \t]*(const|override|noexcept|final|[ \t])*$/)
            bodyDepth = depth
    }
    depth += opens - closes
    if (bodyDepth >= 0 && depth <= bodyDepth)
        bodyDepth = -1
    if (code !~ /^[ \t]*$/)
        previous = code
    print line
}
