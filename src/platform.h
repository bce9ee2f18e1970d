// Everything that differs between operating systems, a header for each
// concern: files and memory (platform_files.h), naming the output with its
// temporary files and signals (platform_output.h), threads and processors
// (platform_threads.h), and here the process itself: its arguments, its
// standard streams and the console. Each call returns plainly; console_io
// turns a refusal into the program's failure.
#pragma once

#include <string>
#include <vector>

#include "platform_files.h"
#include "platform_output.h"
#include "platform_threads.h"

std::vector<std::string> platform_arguments(int argc, char** argv);

// Gives each closed standard stream (descriptors 0, 1 and 2 on POSIX) a
// stand-in that refuses its use, so that no file the program opens takes
// its place and a report meant for the console lands in no file.
void platform_hold_standard_streams();

// Writes a UTF-8 diagnostic to standard error.
void platform_write_diagnostic(const std::string& text);
