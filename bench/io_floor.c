/* The plain I/O floor of any converter: read the input in 1 MiB pieces,
 * write a new file of the BMP's size from one 1 MiB buffer, close; nothing
 * else. With "replace", as a program that replaces an existing output
 * safely: the file is written under a name of its own beside OUT, synced to
 * the disk and renamed over OUT. With "reserve", the new file's blocks are
 * set aside first (Linux's fallocate, keeping the length), as tarnwick does
 * on ext4, to show what that saves the file system at hand.
 * Usage: io_floor IN OUT BMP_BYTES [replace | reserve] */
#define _GNU_SOURCE
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char piece[1 << 20];

int main(int argc, char** argv) {
    const int replace = argc == 5 && strcmp(argv[4], "replace") == 0;
    const int reserve = argc == 5 && strcmp(argv[4], "reserve") == 0;
    if (argc != 4 && !replace && !reserve) return 2;
    char beside[4096];
    if (snprintf(beside, sizeof beside, "%s.new", argv[2]) >= (int)sizeof beside) return 2;
    const int in = open(argv[1], O_RDONLY);
    if (in < 0) return 1;
    ssize_t got;
    while ((got = read(in, piece, sizeof piece)) > 0) {
    }
    if (got < 0 || close(in) != 0) return 1;
    const int out = open(replace ? beside : argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0) return 1;
#ifdef __linux__
    if (reserve) fallocate(out, FALLOC_FL_KEEP_SIZE, 0, (off_t)strtoull(argv[3], NULL, 10));
#endif
    for (unsigned long long left = strtoull(argv[3], NULL, 10); left;) {
        const size_t n = left < sizeof piece ? (size_t)left : sizeof piece;
        if (write(out, piece, n) != (ssize_t)n) return 1;
        left -= n;
    }
    if (replace && (fdatasync(out) != 0 || close(out) != 0 || rename(beside, argv[2]) != 0)) return 1;
    return replace || close(out) == 0 ? 0 : 1;
}
