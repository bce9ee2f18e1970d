// Runs a program and writes its peak resident memory, in KiB, to a file: a
// small process of its own starts it, so that no memory of a larger one
// that started this (whose pages a fork copies into the count) is counted.
// Usage: peak_launcher REPORT PROGRAM ARGS...; exits as the program did.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

int main(int argc, char** argv) {
    if (argc < 3) return 125;
    const pid_t child = ::fork();
    if (child < 0) return 125;
    if (child == 0) {
#if defined(__linux__)
        // Killed with the launcher, as a test that gives up on a run kills it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
#endif
        ::execvp(argv[2], argv + 2);
        ::_exit(126);
    }
    int status = 0;
    rusage usage{};
    if (::wait4(child, &status, 0, &usage) != child) return 125;
    if (std::FILE* report = std::fopen(argv[1], "w")) {
        std::fprintf(report, "%ld\n", usage.ru_maxrss);
        std::fclose(report);
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
