// The conversation file: what a recording writes is what a replay reads, byte for byte, and a file
// that is wrong is refused at the line that is wrong.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/Conversation.h"

namespace Orva::Ipc::Testing {
namespace {

using Kind = ConversationEntry::Kind;
using std::chrono::milliseconds;

// An empty client means the sender isn't known and is written as null; an empty reply means none
// came, which is not the same as an empty string. With framed false the line carries the key
// "datagram" in place of "request". The kind and the event time keep the values ConversationEntry
// starts with.
ConversationEntry Exchange(std::optional<int> client, std::string request,
                           std::optional<std::string> reply, int ms = 0, bool framed = true)
{
    ConversationEntry entry;
    entry.client = client;
    entry.sent = std::move(request);
    entry.answer = std::move(reply);
    entry.took = milliseconds(ms);
    entry.framed = framed;
    return entry;
}

// The client is a plain int here, unlike in Exchange, because an event line without a client is
// refused when it is read. The parameter at ends up in "at_ms", and ms is the time the answer
// took.
ConversationEntry Event(int client, std::string event, int at, std::optional<std::string> answer,
                        int ms = 0)
{
    ConversationEntry entry;
    entry.kind = Kind::Event;
    entry.client = client;
    entry.sent = std::move(event);
    entry.at = milliseconds(at);
    entry.answer = std::move(answer);
    entry.took = milliseconds(ms);
    return entry;
}

TEST(ConversationFile, WritesEveryKindOfEntryInOneStableFormAndReadsItBackUnchanged)
{
    Conversation conversation;
    // The third request holds the bytes ff and fe, which are not valid UTF-8 and so can't stand in
    // a JSON string. The whole request is then written as hex: "set:Name=" gives
    // 7365743a4e616d653d, followed by fffe.
    conversation.entries = {
        Exchange(3, "register:3:1903", "OK", 1),
        Exchange(3, "get:Dhcp", "OK\r\ntrue\r\n", 2),
        Exchange(std::nullopt, "set:Name=\xff\xfe", std::nullopt),
        Exchange(std::nullopt, "hello", "ERROR bad frame", 0, false),
        Event(3, "orva:ipc:1.0:configChanged:@a:b", 1250, "OK", 3),
        Event(3, "orva:ipc:2:x", 1300, std::nullopt),
    };
    // The text is spelled out rather than built, so a change in field order, spacing or the
    // writing of nulls fails here even if the reader would still accept it.
    std::string const expected =
        "{\"orva-ipc-conversation\":1}\n"
        "{\"client\":3,\"request\":\"register:3:1903\",\"reply\":\"OK\",\"ms\":1}\n"
        "{\"client\":3,\"request\":\"get:Dhcp\",\"reply\":\"OK\\r\\ntrue\\r\\n\",\"ms\":2}\n"
        "{\"client\":null,\"request\":{\"hex\":\"7365743a4e616d653dfffe\"},\"reply\":null,"
        "\"ms\":0}\n"
        "{\"client\":null,\"datagram\":\"hello\",\"reply\":\"ERROR bad frame\",\"ms\":0}\n"
        "{\"client\":3,\"event\":\"orva:ipc:1.0:configChanged:@a:b\",\"at_ms\":1250,"
        "\"answer\":\"OK\",\"ms\":3}\n"
        "{\"client\":3,\"event\":\"orva:ipc:2:x\",\"at_ms\":1300,\"answer\":null,\"ms\":0}\n";
    ASSERT_EQ(ConversationText(conversation), expected);

    // The reader gets the literal text, not the writer's output, so a mistake made alike in both
    // can't cancel itself out.
    Conversation const read = ParseConversation(expected);
    // This has to stop the test on a mismatch, because the loop below uses one index for both
    // lists.
    ASSERT_EQ(read.entries.size(), conversation.entries.size());
    for (std::size_t i = 0; i < read.entries.size(); ++i) {
        EXPECT_EQ(read.entries[i], conversation.entries[i]) << "entry " << i;
        EXPECT_EQ(read.entries[i].line, i + 2) << "entry " << i;
    }
}

TEST(ConversationFile, SkipsCommentsAndBlankLinesAndTakesALastLineWithoutItsEnd)
{
    Conversation const read = ParseConversation("# recorded on the device\n"
                                                "{\"orva-ipc-conversation\":1}\r\n"
                                                "\n"
                                                "# the first read\n"
                                                "{\"request\":\"get:Dhcp\",\"reply\":\"OK\"}");
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].line, 5u);
    // A field "client" that is absent reads the same as one that is null, and an absent "ms" reads
    // as 0.
    EXPECT_EQ(read.entries[0].client, std::nullopt);
    EXPECT_EQ(read.entries[0].took, milliseconds(0));
}

TEST(ConversationFile, RefusesAFileThatIsWrongAtTheLineThatIsWrong)
{
    std::string const header = "{\"orva-ipc-conversation\":1}\n";
    struct Case
    {
        std::string text;
        // Zero stands for an error of the file as a whole, such as a missing header, and then no
        // line number appears in the message.
        std::size_t line;
        std::string says;
    };
    Case const cases[] = {
        {"", 0, "empty: a conversation file begins with {\"orva-ipc-conversation\":1}"},
        {"# only a comment\n", 0, "empty"},
        {"{\"request\":\"get\",\"reply\":\"OK\"}\n", 1, "not a conversation file"},
        {"{\"orva-ipc-conversation\":2}\n", 1, "format version 2 is not known"},
        {header + "{\"request\":\"get\",\"reply\":\"OK\"\n", 2, "not JSON: column"},
        {header + "[1,2]\n", 2, "not a JSON object"},
        {header + "{\"request\":\"get\"}\n", 2, "the field \"reply\" is missing"},
        {header + "{\"reply\":\"OK\"}\n", 2, "needs \"request\", \"datagram\" or \"event\""},
        {header + "{\"request\":\"a\",\"datagram\":\"b\",\"reply\":null}\n", 2, "not both"},
        {header + "{\"request\":\"get\",\"reply\":\"OK\",\"mss\":1}\n", 2, "unknown field \"mss\""},
        {header + "{\"request\":7,\"reply\":\"OK\"}\n", 2, "\"request\" must be a string"},
        {header + "{\"request\":null,\"reply\":\"OK\"}\n", 2, "\"request\" must be a string"},
        {header + "{\"request\":{\"hex\":\"7\"},\"reply\":\"OK\"}\n", 2, "{\"hex\": \"...\"}"},
        {header + "{\"request\":\"get\",\"reply\":\"OK\",\"ms\":-1}\n", 2,
         "\"ms\" must be a whole number of milliseconds"},
        {header + "{\"request\":\"get\",\"reply\":\"OK\",\"ms\":1.5}\n", 2, "\"ms\" must be"},
        {header + "{\"request\":\"get\",\"reply\":\"OK\",\"ms\":2678400001}\n", 2,
         "\"ms\" must be"},
        {header + "{\"client\":\"3\",\"request\":\"get\",\"reply\":\"OK\"}\n", 2,
         "\"client\" must be a client id"},
        {header + "{\"client\":4294967296,\"request\":\"get\",\"reply\":\"OK\"}\n", 2,
         "\"client\" must be a client id"},
        {header + "{\"event\":\"orva:ipc:1.0:x\",\"answer\":\"OK\"}\n", 2,
         "an event needs the \"client\""},
        {header + "\n# fine so far\n{\"request\":\"\xff\",\"reply\":\"OK\"}\n", 4, "not JSON"},
        // Beyond a double: refused at its line, not by the JSON library's own words alone.
        {header + "{\"request\":\"get\",\"reply\":\"OK\",\"ms\":1e999999}\n", 2,
         "not JSON: number overflow parsing '1e999999'"},
        {header + "{\"request\":\"get\",\"reply\":\"OK\",\"ms\":18446744073709551615}\n", 2,
         "\"ms\" must be"},
        // A key given twice is refused, not read as the last one; nested objects too.
        {header + "{\"request\":\"get:a\",\"request\":\"get:b\",\"reply\":\"OK\"}\n", 2,
         "the field \"request\" is given twice"},
        {header + "{\"request\":{\"hex\":\"61\",\"hex\":\"62\"},\"reply\":\"OK\"}\n", 2,
         "the field \"hex\" is given twice"},
        {"{\"orva-ipc-conversation\":1,\"orva-ipc-conversation\":1}\n", 1, "given twice"},
        {header + std::string(MaxConversationLine + 1, ' ') + "\n", 2, "longer than 262144 bytes"},
    };
    for (auto const& test : cases) {
        try {
            ParseConversation(test.text, "session.conv");
            // Reached only when nothing was thrown. The cut to 80 characters keeps the overlong
            // line out of the test's output.
            ADD_FAILURE() << "read: " << test.text.substr(0, 80);
        } catch (ConversationError const& error) {
            EXPECT_EQ(error.line, test.line) << error.what();
            std::string const prefix =
                "session.conv" + (test.line ? ":" + std::to_string(test.line) : "") + ": ";
            // Searching backwards from position 0 can match only at the very start, so this checks
            // that the message begins with the prefix.
            EXPECT_EQ(std::string(error.what()).rfind(prefix, 0), 0u) << error.what();
            EXPECT_NE(std::string(error.what()).find(test.says), std::string::npos) << error.what();
        }
    }
    // A line of just the bound is read.
    std::string const padded = "{\"request\":\"get\",\"reply\":\"OK\"}";
    // The entry is 30 bytes, so 262114 spaces fill the line to exactly 262144. The line end
    // doesn't count towards the bound, and spaces after the object are allowed.
    EXPECT_EQ(ParseConversation(header + padded +
                                std::string(MaxConversationLine - padded.size(), ' ') + "\n")
                  .entries.size(),
              1u);
}

TEST(ConversationFile, WrittenWholeAndReadBackFromDisk)
{
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char directory[] = "/tmp/conversation-XXXXXX";
    ASSERT_NE(::mkdtemp(directory), nullptr);
    std::string const path = std::string(directory) + "/session.conv";

    // The directory is new and empty, so a file that can't be opened is reported with the same
    // exception type as one with wrong content.
    EXPECT_THROW(ReadConversation(path), ConversationError);
    Conversation conversation;
    conversation.entries = {Exchange(1, "get:Dhcp", "OK\r\nfalse\r\n", 4)};
    WriteConversation(path, conversation);
    Conversation const read = ReadConversation(path);
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0], conversation.entries[0]);
    // The writer doesn't create directories that are missing; it throws.
    EXPECT_THROW(WriteConversation(std::string(directory) + "/missing/session.conv", conversation),
                 std::runtime_error);

    // The file has to go first, since rmdir removes only an empty directory.
    std::remove(path.c_str());
    ::rmdir(directory);
}

TEST(ConversationFile, LearnsTheValuesTheDeviceShowed)
{
    Conversation conversation;
    conversation.entries = {
        Exchange(1, "get:Dhcp:IpAddress", "OK\r\ntrue\r\n10.0.0.2\r\n"),
        Exchange(1, "get:Name", "ERROR unknown key Name"),
        Exchange(1, "get:SubnetMask:NameServer", "OK\r\n255.0.0.0\r\n"),  // cut after one
        Exchange(1, "set:Dhcp=false:Label=a:b", "OK"),
        Exchange(1, "set:IpAddress=10.0.0.9", "ERROR state not saved"),
        Exchange(1, "set:Gateway=10.0.0.1", std::nullopt),
        Exchange(1, "get:Empty", "OK anything here\r\n\r\n"),
        Event(1, "orva:ipc:1.0:get:Dhcp", 10, "OK\r\nfalse\r\n"),
    };
    // Dhcp is "false" because the later set replaces the value read first. The colon in "a:b"
    // stays part of the value of Label, as "b" has no equals sign to start a pair of its own.
    // Empty is learned as an empty string, which differs from a key that is not in the map.
    std::map<std::string, std::string> const expected = {
        {"Dhcp", "false"}, {"IpAddress", "10.0.0.2"}, {"SubnetMask", "255.0.0.0"}, {"Label", "a:b"},
        {"Empty", ""},
    };
    EXPECT_EQ(LearnValues(conversation), expected);
}

}  // namespace
}  // namespace Orva::Ipc::Testing
