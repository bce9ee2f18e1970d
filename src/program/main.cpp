// The program's entry: the platform's argument list into the driver, the
// driver's outcome into the exit status.
#include "common/console_io.h"
#include "platform/files.h"
#include "platform/process.h"
#include "program/tarnwick.h"

int main(int argc, char** argv) {
    platform_stand_in_for_closed_streams();
    platform_fail_writes_past_size_limit();
    return run_program(convert, platform_arguments(argc, argv));
}
