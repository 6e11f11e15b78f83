// The few C-style base functions of the platform: bounded formatting and
// simple file tests on paths (links are followed, as for any file opened by
// name).
#pragma once

#include <cstddef>
#include <cstdint>

// printf into buf of size bytes, always terminated (when size > 0). Answers
// the length written, or -1 when the text was cut to fit (or size is 0).
int Str_Sprintf(char* buf, size_t size, const char* fmt, ...) __attribute__((format(printf, 3, 4)));

// Modification time of the file in whole seconds since the epoch; -1 when it
// cannot be read (missing file).
int64_t File_GetModTime(const char* path);

// True when the path names an existing entry.
bool File_Exists(const char* path);

// True when the path names a directory.
bool File_IsDirectory(const char* path);

// Creates the directory (not its parents). True when this call created it;
// false on failure, an existing entry included.
bool File_CreateDirectory(const char* path);
