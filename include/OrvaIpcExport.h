// Marks the symbols that the orva-ipc library exports; everything else stays hidden.
#pragma once

#if defined(__GNUC__)
#define ORVA_IPC_API __attribute__((visibility("default")))
#else
#define ORVA_IPC_API
#endif
