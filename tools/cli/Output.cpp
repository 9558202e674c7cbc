// The printers of orva-ipc.
#include "Output.h"

#include <iostream>

#include <nlohmann/json.hpp>

#include "ByteText.h"

namespace Orva::Ipc::Cli {

// Writes the fields to standard output in list order, testing each value for bytes, then for a
// flag, and taking the rest as integers.
void PrintFields(Options const& options, std::vector<Field> const& fields)
{
    if (options.json) {
        // Plain json would sort the names; starting from an object makes an empty list print {}
        // instead of null.
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        for (auto const& field : fields) {
            if (auto const* bytes = std::get_if<std::string>(&field.value))
                object[field.name] = Testing::BytesToJson(*bytes);
            else if (auto const* flag = std::get_if<bool>(&field.value))
                object[field.name] = *flag;
            else
                object[field.name] = std::get<std::int64_t>(field.value);
        }
        // dump throws on strings that are not UTF-8, and names go in unconverted, so they must be
        // UTF-8.
        std::cout << object.dump() << '\n';
        return;
    }
    // A repeated name gives two lines here, but a single JSON member with the last value.
    for (auto const& field : fields) {
        std::cout << Testing::Escaped(field.name) << '=';
        if (auto const* bytes = std::get_if<std::string>(&field.value))
            std::cout << Testing::Escaped(*bytes);
        else if (auto const* flag = std::get_if<bool>(&field.value))
            std::cout << (*flag ? "true" : "false");
        else
            std::cout << std::get<std::int64_t>(field.value);
        std::cout << '\n';
    }
}

}  // namespace Orva::Ipc::Cli
