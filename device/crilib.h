// The command relay the application sessions send their commands through.
// This system's relay answers every command at once: criCommand calls the
// response callback with the response -1 before it returns.
// Called by the application sessions, so from the loop's pass only; each
// relay record belongs to the session that made it.
#pragma once

#include <cstdint>

using CriResponseCallback = void (*)(void* user, int32_t command, int32_t response);

// Makes a relay record; *handle receives it. 1 on success.
int32_t criInit(const char* peerName, int32_t value, CriResponseCallback callback, void* user,
                void** handle);
// Calls the record's callback with (user, command, -1); returns 1.
int32_t criCommand(void* handle, int32_t command, int32_t argument);
// Frees the record; returns 1.
int32_t criClose(void* handle, int32_t value);
