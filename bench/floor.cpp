// The floor of any converter on this machine: read the whole input, make a
// zeroed buffer of the BMP's size, touch all of it, write it out.
// Usage: floor IN OUT BMP_BYTES
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    std::FILE* in = std::fopen(argv[1], "rb");
    if (!in) return 1;
    std::fseek(in, 0, SEEK_END);
    const long size = std::ftell(in);
    std::fseek(in, 0, SEEK_SET);
    char* input = static_cast<char*>(std::malloc(static_cast<size_t>(size)));
    if (std::fread(input, 1, static_cast<size_t>(size), in) != static_cast<size_t>(size)) return 1;
    std::fclose(in);
    const size_t bmp = std::strtoull(argv[3], nullptr, 10);
    char* out = static_cast<char*>(std::calloc(1, bmp));
    std::memset(out, input[size / 2], bmp);
    std::FILE* o = std::fopen(argv[2], "wb");
    if (!o || std::fwrite(out, 1, bmp, o) != bmp) return 1;
    return std::fclose(o) == 0 ? 0 : 1;
}
