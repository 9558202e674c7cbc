// How orva-ipc prints results: NAME=VALUE lines with control bytes escaped, or one JSON object in
// which bytes that are not UTF-8 keep every bit as {"hex": "..."}.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "Cli.h"

namespace Orva::Ipc::Cli {

struct Field
{
    std::string name;
    std::variant<std::string, bool, std::int64_t> value;  // a string holds bytes, unchanged
};

// Prints the fields in their order, as lines or, with --json, as one object.
void PrintFields(Options const& options, std::vector<Field> const& fields);

}  // namespace Orva::Ipc::Cli
