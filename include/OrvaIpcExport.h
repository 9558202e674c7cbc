// Marks the symbols that the orva-ipc library exports; everything else stays hidden.
#pragma once

// Every public header includes this one before anything that needs C++17, so that an older
// language level stops here with one clear message instead of deep in the headers.
#if __cplusplus < 201703L
#error "orva-ipc needs C++17 or later: compile with -std=c++17 (or a later level)"
#endif

// ORVA_IPC_LOCAL keeps a class out of the table even when it is nested in an exported one, as
// the private implementations are: a nested class takes its outer class's visibility otherwise.
#if defined(__GNUC__)
#define ORVA_IPC_API __attribute__((visibility("default")))
#define ORVA_IPC_LOCAL __attribute__((visibility("hidden")))
#else
#define ORVA_IPC_API
// Nothing to hide where visibility is not supported.
#define ORVA_IPC_LOCAL
#endif
