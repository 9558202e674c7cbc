# Doxygen input filter for the Markdown pages, which stay readable as Markdown: doxygen takes
# "::testing" in the CMake target orva-ipc::testing for a link request it cannot resolve, and a
# '%' before the word keeps it text. Fenced blocks stay as they are.
/^ *```/ { fenced = !fenced; print; next }
fenced { print; next }
{ gsub(/orva-ipc::testing/, "orva-ipc::%testing"); print }
