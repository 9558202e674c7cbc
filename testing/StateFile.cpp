// The simulator's state file: lock, load, and the atomic replacement on save.
#include "StateFile.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "ByteText.h"

namespace Orva::Ipc::Testing {

namespace {

[[noreturn]] void Refuse(std::string const& path, std::string const& why)
{
    throw std::runtime_error("state file " + path + (why.front() == ':' ? "" : " ") + why);
}

// A link is followed to its file, so that the link stays a link and its target gets the updates.
std::string ResolveTarget(std::string const& path)
{
    struct stat info = {};
    if (::lstat(path.c_str(), &info) != 0) {
        if (errno == ENOENT)
            return path;
        Refuse(path, std::string("cannot be examined: ") + std::generic_category().message(errno));
    }
    if (!S_ISLNK(info.st_mode))
        return path;
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr)
        Refuse(path, std::string("is a symbolic link whose target cannot be reached: ") +
                         std::generic_category().message(errno));
    return resolved;
}

std::string DirectoryOf(std::string const& path)
{
    auto const slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A name no other process can guess in advance, so that nobody can plant a link there first.
std::string TemporaryName(std::string const& target)
{
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    char suffix[17];
    std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(generator()));
    return target + ".tmp." + suffix;
}

}  // namespace

bool IsStorableValue(std::string const& value)
{
    return value.find_first_of(std::string("\r\n\0", 3)) == std::string::npos;
}

std::string StoredValueProblem(std::string const& key, std::string const& value)
{
    if (key.empty() || key.find_first_of(std::string(":=\r\n\0", 5)) != std::string::npos)
        return "its key is empty or holds ':', '=', CR, LF or NUL";
    if (!IsUtf8(key))
        return "its key is not UTF-8";
    if (!IsStorableValue(value))
        return "its value holds CR, LF or NUL";
    if (value.size() > MaxStoredValue)
        return "its value of " + std::to_string(value.size()) +
               " bytes is longer than a get reply " + "can carry (" +
               std::to_string(MaxStoredValue) + ")";
    return {};
}

StateFile::StateFile(std::string path) : given(std::move(path)), target(ResolveTarget(given))
{
    lockPath = target + ".lock";
    // The lock file goes when its holder stops. A simulator that opened it just before, and locks
    // it just after, holds a file that no path names any more: it tries again on the one now there.
    for (int attempt = 0; lockFd < 0; ++attempt) {
        lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (lockFd < 0)
            Refuse(given,
                   "cannot be locked: " + lockPath + ": " + std::generic_category().message(errno));
        if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
            int const error = errno;
            ::close(lockFd);
            lockFd = -1;
            if (error == EWOULDBLOCK)
                Refuse(given, "is in use by another simulator (it holds " + lockPath + ")");
            Refuse(given,
                   "cannot be locked: " + lockPath + ": " + std::generic_category().message(error));
        }
        struct stat held = {};
        struct stat named = {};
        bool const same = ::fstat(lockFd, &held) == 0 && ::lstat(lockPath.c_str(), &named) == 0 &&
                          held.st_dev == named.st_dev && held.st_ino == named.st_ino;
        if (!same) {
            ::close(lockFd);
            lockFd = -1;
            if (attempt >= 8)
                Refuse(given, "cannot be locked: " + lockPath + " keeps being replaced");
        }
    }
    try {
        struct stat info = {};
        if (::stat(target.c_str(), &info) != 0) {
            if (errno == ENOENT)
                return;
            Refuse(given,
                   std::string("cannot be examined: ") + std::generic_category().message(errno));
        }
        // A directory opens as a stream and fails only inside the parser, with a message that
        // names neither the file nor the problem.
        if (!S_ISREG(info.st_mode))
            Refuse(given, "is not a regular file");
        std::ifstream in(target, std::ios::binary);
        if (!in)
            Refuse(given, std::string("cannot be read: ") + std::generic_category().message(errno));
        nlohmann::json document;
        try {
            document = nlohmann::json::parse(in);
        } catch (nlohmann::json::exception const& problem) {
            Refuse(given, std::string("is not valid JSON: ") + problem.what());
        }
        if (!document.is_object() || !document.contains("values") ||
            !document["values"].is_object())
            Refuse(given, "does not hold an object with a \"values\" object");
        for (auto const& [key, value] : document["values"].items()) {
            auto bytes = BytesFromJson(value);
            if (!bytes)
                Refuse(given, ": the value of \"" + key +
                                  "\" is neither a string nor a {\"hex\": ...} object");
            // Served as it stands, such a key or value could not be asked for, or would split or
            // overflow the reply it is read in: the same rule as for --value and set.
            if (auto const problem = StoredValueProblem(key, *bytes); !problem.empty())
                Refuse(given, ": the entry \"" + Escaped(key) + "\" is refused: " + problem);
            loaded[key] = std::move(*bytes);
        }
    } catch (...) {
        // A refused file is left as it is, without a lock beside it.
        ::unlink(lockPath.c_str());
        ::close(lockFd);
        throw;
    }
}

StateFile::~StateFile()
{
    if (lockFd < 0)
        return;
    // Removed while still held, so that no other simulator can hold the same path meanwhile; one
    // that opened it already finds it gone once it has the lock, and makes a new one.
    ::unlink(lockPath.c_str());
    ::close(lockFd);
}

bool StateFile::Save(std::map<std::string, std::string> const& values, std::string& why) const
{
    std::string text;
    try {
        nlohmann::json document;
        document["values"] = nlohmann::json::object();
        for (auto const& [key, value] : values)
            document["values"][key] = BytesToJson(value);
        text = document.dump(2) + "\n";
    } catch (nlohmann::json::exception const& problem) {
        // Only a key that is not UTF-8 gets here; keys come from the options and the kit.
        why = std::string("cannot be written as JSON: ") + problem.what();
        return false;
    }

    return ReplaceFile(target, text, why);
}

bool WriteAll(int fd, std::string const& text)
{
    std::size_t done = 0;
    while (done < text.size()) {
        ssize_t const written = ::write(fd, text.data() + done, text.size() - done);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0) {
            if (written == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<std::size_t>(written);
    }
    return true;
}

bool ReplaceFile(std::string const& target, std::string const& text, std::string& why)
{
    // The file's own mode survives the replacement; a new file is private to its owner.
    mode_t mode = 0600;
    struct stat info = {};
    if (::stat(target.c_str(), &info) == 0)
        mode = info.st_mode & 07777;

    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 8 && fd < 0; ++attempt) {
        temporary = TemporaryName(target);
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    if (fd < 0) {
        why = temporary + ": " + std::generic_category().message(errno);
        return false;
    }
    bool const written = WriteAll(fd, text) && ::fchmod(fd, mode) == 0 && ::fsync(fd) == 0;
    int const writeErrno = errno;
    ::close(fd);
    if (!written || ::rename(temporary.c_str(), target.c_str()) != 0) {
        why = temporary + ": " + std::generic_category().message(written ? errno : writeErrno);
        ::unlink(temporary.c_str());
        return false;
    }
    // The rename is durable only once the directory that holds the name is on disk too.
    int const dirFd = ::open(DirectoryOf(target).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

}  // namespace Orva::Ipc::Testing
