#pragma once
// The application side's log function. Callers write the level word and tag themselves
// ("[info ][vpncli]..."); a line gets the local time as "[hh:mm:ss]" (twelve-hour hours) in
// front and goes to the installed sink. The sink does nothing until the program installs one
// (the facade installs the core log's writer; the helper its system log).

#include <cstddef>

// Receives one line without a trailing newline; may be called from any thread.
using HVLogSink = void (*)(const char* line, size_t length);

// The level is accepted and not used.
void HVLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Installs the sink (null: lines are dropped). Safe from any thread.
void HVLogSetSink(HVLogSink sink);
