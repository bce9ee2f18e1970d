// The process as each system has it: its arguments, its standard streams
// and the console. Everything that differs between operating systems has a
// header of its concern in this folder (files.h, naming.h, threads.h, and
// this); each call returns plainly, and the stages above turn a refusal
// into the program's failure.
#pragma once

#include <string>
#include <vector>

std::vector<std::string> platform_arguments(int argc, char** argv);

// Gives each closed standard stream (descriptors 0, 1 and 2 on POSIX) a
// stand-in that refuses its use, so that no file the program opens takes
// its place and a report meant for the console lands in no file.
void platform_stand_in_for_closed_streams();

// Writes a UTF-8 diagnostic to standard error.
void platform_write_diagnostic(const std::string& text);
