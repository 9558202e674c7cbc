// The simulator's state file: the value store on disk, locked for the simulator's lifetime and
// replaced whole on every save, so that a crash or a second simulator never loses an answered set.
#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace Orva::Ipc::Testing {

// Owns the lock of one state file. Not copyable; any thread may call Save, one at a time.
class StateFile
{
public:
    // Takes the lock beside the file (`<file>.lock`, there while it is held) and loads the file when it exists. A path
    // that is a symbolic link stands for the file it points to, which every save then replaces.
    // Throws std::runtime_error, with a message that names the file, when another simulator holds
    // the lock, the path is no regular file, or the file is not {"values": {KEY: VALUE, ...}}
    // with every value a string or a {"hex": ...} object free of CR, LF and NUL. A refused file is
    // left as it is.
    explicit StateFile(std::string path);
    // Releases the lock and removes its file.
    ~StateFile();

    StateFile(StateFile const&) = delete;
    StateFile& operator=(StateFile const&) = delete;

    // The path as given, for messages.
    std::string const& Path() const { return given; }
    // The values the file held at construction; empty when it did not exist.
    std::map<std::string, std::string> const& Loaded() const { return loaded; }

    // Writes `values` to the file through ReplaceFile. False with `why` set when that failed; the
    // file is then unchanged.
    bool Save(std::map<std::string, std::string> const& values, std::string& why) const;

private:
    std::string given;
    std::string target;  // the file itself, through any symbolic link
    std::map<std::string, std::string> loaded;
    std::string lockPath;
    int lockFd = -1;
};

// Writes all of `text` to `fd`, going on after an interrupted or partial write. False with errno
// set when the system refused.
bool WriteAll(int fd, std::string const& text);

// Writes `text` to a fresh temporary file beside `target`, syncs it, renames it over `target` and
// syncs the directory: the file holds the old or the new text, whole, whatever happens. A file
// that exists keeps its mode; a new one is private to its owner. False with `why` set when any
// step failed; the target is then unchanged.
bool ReplaceFile(std::string const& target, std::string const& text, std::string& why);

// The rule for a stored value: a value reply cannot carry CR or LF inside a value, and NUL would
// end the value early for any server written in C.
bool IsStorableValue(std::string const& value);

// The longest value a get reply can carry to the library: "OK" CR LF, the value and CR LF must fit
// its 1000-byte receive buffer, or every get of the key fails.
inline constexpr std::size_t MaxStoredValue = 1000 - 6;

// Why the simulator cannot hold `key` with `value`, or empty when it can. One rule for the state
// file, --value and set: the key must be one a request can name and the file can hold (not empty,
// UTF-8, no ':', '=', CR, LF or NUL), the value one a get reply carries whole (IsStorableValue, at
// most MaxStoredValue bytes).
std::string StoredValueProblem(std::string const& key, std::string const& value);

}  // namespace Orva::Ipc::Testing
