// The conversion driver: the command line, the order of the stages and the
// console report.
#pragma once

#include <string>
#include <vector>

// args: the program's path, then the arguments. Returns the exit status of
// every outcome it foresees; anything else raises `failure`.
int convert(const std::vector<std::string>& args);
