// The simulator's state file and request handler without sockets: a link is written through, a
// planted temporary name is never followed, and a save that fails refuses the set and leaves the
// file whole; the client table at its limit and what emitevent refuses.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "RequestHandler.h"
#include "StateFile.h"

namespace {

using Orva::Ipc::Testing::RequestHandler;
using Orva::Ipc::Testing::StateFile;

std::string ReadFile(std::string const& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// A file mode as chmod takes it, "0640".
std::string Octal(mode_t mode)
{
    char text[8];
    std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode));
    return text;
}

// A fresh directory per test, removed with what it holds.
class StateDirectory : public testing::Test
{
protected:
    void SetUp() override
    {
        std::string pattern = testing::TempDir() + "orva-ipc-state-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        directory = pattern;
    }
    void TearDown() override { (void)!std::system(("rm -rf '" + directory + "'").c_str()); }
    std::string Path(std::string const& name) const { return directory + "/" + name; }

    std::string directory;
};

TEST_F(StateDirectory, ALinkIsWrittenThroughAndAPlantedTemporaryNameIsNeverFollowed)
{
    std::string const target = Path("real.json");
    std::string const link = Path("state.json");
    std::string const victim = Path("victim");
    std::ofstream(target) << "{\"values\": {\"Hostname\": \"before\"}}";
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    std::ofstream(victim) << "untouched";
    // The names a predictable scheme would pick, planted as links to the victim.
    for (auto const& base : {link, target})
        ASSERT_EQ(::symlink(victim.c_str(), (base + ".tmp." + std::to_string(::getpid())).c_str()),
                  0);

    StateFile state(link);
    EXPECT_EQ(state.Loaded().at("Hostname"), "before");
    std::string why;
    ASSERT_TRUE(state.Save({{"Hostname", "after"}}, why)) << why;

    struct stat info = {};
    ASSERT_EQ(::lstat(link.c_str(), &info), 0);
    EXPECT_TRUE(S_ISLNK(info.st_mode)) << "the link was replaced by a file";
    EXPECT_NE(ReadFile(target).find("\"after\""), std::string::npos) << ReadFile(target);
    EXPECT_EQ(ReadFile(victim), "untouched");

    // A second holder of the same file, through the link or not, is refused.
    EXPECT_THROW(StateFile{target}, std::runtime_error);
}

TEST_F(StateDirectory, ASaveThatFailsRefusesTheSetAndLeavesTheFileWhole)
{
    std::string const path = Path("state.json");
    auto state = std::make_shared<StateFile>(path);
    RequestHandler handler({{"Hostname", "old"}}, state);
    std::string why;
    ASSERT_TRUE(handler.Save(why)) << why;
    std::string const before = ReadFile(path);

    // Room for the file as it is, not for a longer one: the write of the temporary file fails.
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &limit), 0);
    rlimit const small{before.size() + 16, limit.rlim_max};
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto const outcome = handler.Handle("set:Hostname=" + std::string(900, 'x'), {});
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);

    EXPECT_EQ(outcome.reply, "ERROR state not saved");
    EXPECT_EQ(handler.Values().at("Hostname"), "old");
    EXPECT_EQ(ReadFile(path), before);
    // No temporary file is left behind.
    EXPECT_EQ(std::system(("test $(ls -A '" + directory + "' | wc -l) -eq 2").c_str()), 0)
        << "expected only the file and its lock";
}

// Every save puts a new file in the old one's place; the new file keeps the mode the old one had
// (a state file shared with a group stays readable to it), and a file that did not exist yet
// starts private to its owner.
TEST_F(StateDirectory, ASaveKeepsTheFilesModeAndANewFileIsPrivate)
{
    struct Case
    {
        char const* name;
        std::optional<mode_t> before;  // the mode the file is given first; unset: no file
        mode_t after;
    };
    Case const cases[] = {
        {"group-readable", 0640, 0640},
        {"readable by all", 0644, 0644},
        {"shared with a group", 0660, 0660},
        {"new", std::nullopt, 0600},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.name);
        std::string const path = Path(std::string(test.name) + ".json");
        if (test.before) {
            std::ofstream(path) << "{\"values\": {}}";
            ASSERT_EQ(::chmod(path.c_str(), *test.before), 0);
        }
        StateFile state(path);
        for (char const* value : {"first", "second"}) {
            std::string why;
            ASSERT_TRUE(state.Save({{"Hostname", value}}, why)) << why;
            struct stat info = {};
            ASSERT_EQ(::stat(path.c_str(), &info), 0);
            EXPECT_EQ(Octal(info.st_mode & 07777), Octal(test.after))
                << "after the " << value << " save";
        }
        EXPECT_NE(ReadFile(path).find("\"second\""), std::string::npos) << ReadFile(path);
    }
}

TEST(RequestHandler, KeepsAnyBytesAndRefusesWhatWouldSplitAReply)
{
    RequestHandler handler({{"Hostname", "x"}, {"Dhcp", "true"}}, nullptr);
    struct Case
    {
        std::string line;
        std::string reply;
    };
    Case const cases[] = {
        {"set:Hostname=caf\xe9", "OK"},
        {"get:Hostname", "OK\r\ncaf\xe9\r\n"},
        {"get", "OK\r\n"},
        {"get:", "OK\r\n"},
        {"get:Dhcp:Dhcp", "OK\r\ntrue\r\ntrue\r\n"},
        {"set:Hostname=a=b", "OK"},
        {"set:Hostname=1:Hostname=2", "ERROR repeated key Hostname"},
        {"set:Hostname=a\nb", "ERROR bad value Hostname"},
        {std::string("set:Hostname=a\0b", 16), "ERROR bad value Hostname"},
        {"get:Hostname", "OK\r\na=b\r\n"},
        // The longest value a get reply can carry to the library, and one byte more.
        {"set:Hostname=" + std::string(994, 'v'), "OK"},
        {"set:Hostname=" + std::string(995, 'v'),
         "ERROR value too long Hostname: 995 bytes, a get reply carries at most 994"},
        {"get:Hostname", "OK\r\n" + std::string(994, 'v') + "\r\n"},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.line);
        EXPECT_EQ(handler.Handle(test.line, {}).reply, test.reply);
    }
}

TEST(RequestHandler, AtTheClientLimitRefusesNewClientsOnlyAndSendsNoNamelessEvent)
{
    RequestHandler handler({}, nullptr);
    using Endpoint = RequestHandler::Endpoint;
    auto const from = [](unsigned short port) {
        return Endpoint(boost::asio::ip::make_address("127.0.0.1"), port);
    };
    for (std::size_t id = 0; id < RequestHandler::MaxClients; ++id)
        ASSERT_EQ(handler.Handle("register:" + std::to_string(id) + ":2000", from(40000)).reply,
                  "OK");
    struct Case
    {
        std::string line;
        std::string reply;
    };
    Case const cases[] = {
        {"register:5000:2000", "ERROR too many clients"},
        // A client that registers again (a new process of the same application) is no new one.
        {"register:7:1907", "OK"},
        {"unregister:8", "OK"},
        {"register:5000:2000", "OK"},
        {"register:5001:2000", "ERROR too many clients"},
        // An event needs a name to reach a handler.
        {"emitevent", "ERROR no event name"},
        {"emitevent:", "ERROR no event name"},
        {"emitevent::x", "ERROR no event name"},
        {"emitevent:x:", "OK"},
    };
    for (auto const& test : cases) {
        SCOPED_TRACE(test.line);
        auto const outcome = handler.Handle(test.line, from(40001));
        EXPECT_EQ(outcome.reply, test.reply);
        EXPECT_EQ(outcome.events.empty(), test.line.rfind("emitevent:x", 0) != 0);
    }
    auto const clients = handler.Clients();
    EXPECT_EQ(clients.size(), RequestHandler::MaxClients);
    EXPECT_EQ(clients.at(7).events, from(1907)) << "the second register replaced the first";
    EXPECT_EQ(clients.count(8), 0u);
}

}  // namespace
