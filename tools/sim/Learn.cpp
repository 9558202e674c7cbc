// Learning a state file from a conversation or a capture: the recording's values through the same checks as
// a set, written by the state file's own whole-file save.
#include "Learn.h"

#include <cstdio>
#include <exception>
#include <map>

#include "ByteText.h"
#include "Recording.h"
#include "StateFile.h"

namespace Orva::Ipc::Sim {

// Merges the recording's values over those already stored and saves the result once. Returns 0
// only when every learnt value was accepted and the save succeeded; exceptions are turned into a
// message and 1.
int Learn(std::string const& conversationPath, std::string const& statePath)
{
    std::map<std::string, std::string> learnt;
    try {
        learnt = Testing::LearnValues(ReadRecording(conversationPath).conversation);
    } catch (std::exception const& error) {
        std::fprintf(stderr, "orva-ipc-sim: %s\n", error.what());
        return 1;
    }
    // Returns before the state file is opened, so a recording without values cannot touch it.
    if (learnt.empty()) {
        std::fprintf(stderr,
                     "orva-ipc-sim: %s shows no value (no get answered OK, no set answered OK); "
                     "%s is left as it was\n",
                     conversationPath.c_str(), statePath.c_str());
        return 1;
    }
    try {
        Testing::StateFile state(statePath);
        // Starting from the loaded values keeps the keys that the recording does not mention.
        std::map<std::string, std::string> values = state.Loaded();
        std::size_t refused = 0;
        for (auto const& [key, value] : learnt) {
            // A refused value is reported and skipped without stopping the rest; a value already
            // stored under that key stays.
            if (auto const problem = Testing::StoredValueProblem(key, value); !problem.empty()) {
                std::fprintf(stderr, "orva-ipc-sim: not learnt: %s: %s\n",
                             Testing::Escaped(key).c_str(), problem.c_str());
                ++refused;
                continue;
            }
            // For a key in both, the recording wins over the state file.
            values[key] = value;
        }
        std::string why;
        if (!state.Save(values, why)) {
            std::fprintf(stderr, "orva-ipc-sim: state file %s not written: %s\n", statePath.c_str(),
                         why.c_str());
            return 1;
        }
        std::printf("orva-ipc-sim: learnt %zu values from %s into %s\n", learnt.size() - refused,
                    conversationPath.c_str(), statePath.c_str());
        // A partial result is saved but still returns 1: with 5 values found and 2 refused, the
        // line above reports 3 learnt.
        return refused == 0 ? 0 : 1;
    } catch (std::exception const& error) {
        std::fprintf(stderr, "orva-ipc-sim: %s\n", error.what());
        return 1;
    }
}

}  // namespace Orva::Ipc::Sim
