// The process on Linux and macOS: arguments arrive split and are taken as
// UTF-8, closed standard streams get stand-ins, and a diagnostic goes to
// standard error as it is.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/process.h"

std::vector<std::string> platform_arguments(int argc, char** argv) {
    return std::vector<std::string>(argv, argv + argc);
}

void platform_stand_in_for_closed_streams() {
    // Opened the other way round, so that reading standard input or writing
    // the report fails with EBADF, as it does on a closed descriptor.
    const int stand_in[3] = {O_WRONLY, O_RDONLY, O_RDONLY};
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int opened = ::open("/dev/null", stand_in[fd]);
        // Opening takes the lowest free descriptor, which is this one.
        if (opened >= 0 && opened != fd) ::close(opened);
    }
}

void platform_write_diagnostic(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}
