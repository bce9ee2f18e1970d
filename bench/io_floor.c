/* The plain I/O floor of any converter: read the input in 1 MiB pieces,
 * write a new file of the BMP's size from one 1 MiB buffer, close; nothing
 * else. Usage: io_floor IN OUT BMP_BYTES */
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

static char piece[1 << 20];

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    const int in = open(argv[1], O_RDONLY);
    if (in < 0) return 1;
    ssize_t got;
    while ((got = read(in, piece, sizeof piece)) > 0) {
    }
    if (got < 0 || close(in) != 0) return 1;
    const int out = open(argv[2], O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0) return 1;
    for (unsigned long long left = strtoull(argv[3], NULL, 10); left;) {
        const size_t n = left < sizeof piece ? (size_t)left : sizeof piece;
        if (write(out, piece, n) != (ssize_t)n) return 1;
        left -= n;
    }
    return close(out) == 0 ? 0 : 1;
}
