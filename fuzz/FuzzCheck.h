// How a fuzz target stops on a broken property: it names the property, then traps, which libFuzzer
// records as a crash together with the input that caused it.
#pragma once

#include <cstdio>

#define ORVA_FUZZ_CHECK(condition)                                                                 \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            std::fprintf(stderr, "%s:%d: property does not hold: %s\n", __FILE__, __LINE__,        \
                         #condition);                                                              \
            __builtin_trap();                                                                      \
        }                                                                                          \
    } while (false)
