// Damaged files, made deterministically from good ones: every truncation,
// bytes set to the values that matter most to a decoder, and single bit
// flips. Each run must end with a status or the program's own failure; under
// the sanitizers, anything else stops the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "common/console_io.h"
#include "common/records.h"
#include "program/tarnwick.h"
#include "support/test_support.h"

namespace {

// Sends the console report to /dev/null while the sweep runs.
class silenced_stdout {
  public:
    silenced_stdout() {
        std::fflush(stdout);
        saved_ = ::dup(1);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~silenced_stdout() {
        std::fflush(stdout);
        ::dup2(saved_, 1);
        ::close(saved_);
    }

  private:
    int saved_;
};

class sweep {
  public:
    // In memory where the system offers it: the sweep writes tens of
    // thousands of small files.
    sweep()
        : input_(fs::is_directory("/dev/shm")
                     ? "/dev/shm/tarnwick-sweep-" + std::to_string(::getpid()) + ".iff"
                     : dir_ / "in.iff") {}
    ~sweep() {
        fs::remove(input_);
        fs::remove(input_ + ".bmp");
    }

    void run(const bytes& file) {
        write_file(input_, file);
        try {
            const int status = convert({"tarnwick", input_});
            EXPECT_EQ(status, 0);
        } catch (const failure& f) {
            // Only a file the program could not read or write may fail.
            EXPECT_EQ(f.kind, "system_error") << f.message;
        }
        ++runs_;
    }

    // Every byte in [from, to) set to each of the values, then every bit in
    // [from, bits_to) flipped.
    void mutate(const bytes& file, size_t from, size_t to, size_t stride, size_t bits_to) {
        bytes copy = file;
        for (size_t i = from; i < std::min(to, file.size()); i += stride) {
            for (const uint8_t v : {0x00, 0x7F, 0x80, 0xFF}) {
                copy[i] = v;
                run(copy);
            }
            copy[i] = file[i];
        }
        for (size_t i = from; i < std::min(bits_to, file.size()); ++i) {
            for (int bit = 0; bit < 8; ++bit) {
                copy[i] = static_cast<uint8_t>(file[i] ^ (1 << bit));
                run(copy);
            }
            copy[i] = file[i];
        }
    }

    void truncate(const bytes& file) {
        for (size_t n = 0; n < file.size(); ++n)
            run(bytes(file.begin(), file.begin() + static_cast<long>(n)));
    }

    size_t runs() const { return runs_; }

  private:
    scratch_dir dir_;
    std::string input_;
    size_t runs_ = 0;
};

// Where the BODY's data starts, or the end of the file.
size_t body_data(const bytes& file) {
    for (size_t i = 12; i + 8 <= file.size(); ++i)
        if (std::memcmp(&file[i], "BODY", 4) == 0) return i + 8;
    return file.size();
}

std::vector<colour> some_colours(int n) {
    std::vector<colour> c;
    for (int i = 0; i < n; ++i)
        c.push_back({static_cast<uint8_t>(i * 9), static_cast<uint8_t>(i), static_cast<uint8_t>(200 - i)});
    return c;
}

std::vector<bytes> small_pictures() {
    const auto value = [](int x, int y) { return static_cast<uint32_t>(x * 2654435761u + y * 40503u) >> 3; };
    const struct {
        bmhd_fields header;
        int colours;
        uint32_t mode;
        int mask_rows;
    } kinds[] = {
        {{.w = 19, .h = 5, .planes = 5, .compression = 1}, 32, 0, 0},
        {{.w = 9, .h = 4, .planes = 3}, 8, 0, 0},
        {{.w = 17, .h = 4, .planes = 6, .compression = 1}, 32, 0x80, 0},
        {{.w = 21, .h = 3, .planes = 6, .compression = 1}, 16, 0x800, 0},
        {{.w = 13, .h = 3, .planes = 8}, 64, 0x800, 0},
        {{.w = 11, .h = 3, .planes = 24, .compression = 1}, 0, 0, 0},
        {{.w = 25, .h = 3, .planes = 4, .compression = 1, .masking = 1}, 16, 0, 1},
        {{.w = 10, .h = 2, .planes = 3, .masking = 1}, 8, 0, 1},
    };
    std::vector<bytes> files;
    for (const auto& k : kinds) {
        ilbm_picture sample{.header = k.header, .colours = some_colours(k.colours), .mode = k.mode};
        sample.planes = planar(k.header.w, k.header.h, k.header.planes, value, k.mask_rows,
                               [](int x, int) { return x % 2 == 0; });
        files.push_back(ilbm(sample));
        EXPECT_LE(files.back().size(), 4096u);
    }
    return files;
}

TEST(mutations, of_small_pictures_end_cleanly) {
    silenced_stdout quiet;
    sweep s;
    for (const bytes& file : small_pictures()) {
        s.truncate(file);
        s.mutate(file, 0, file.size(), 1, std::min(body_data(file) + 16, file.size()));
    }
    std::fprintf(stderr, "  %zu runs\n", s.runs());
}

TEST(mutations, of_the_samples_end_cleanly) {
    silenced_stdout quiet;
    sweep s;
    for (const auto& entry : fs::directory_iterator(TARNWICK_SOURCE_DIR "/examples")) {
        if (entry.path().extension() != ".iff") continue;
        const bytes file = read_file(entry.path().string());
        const size_t body = body_data(file);
        s.mutate(file, 0, body, 1, body + 32);
        s.mutate(file, body, file.size(), 61, 0);
        for (size_t n = 0; n < file.size(); n += 97)
            s.run(bytes(file.begin(), file.begin() + static_cast<long>(n)));
    }
    std::fprintf(stderr, "  %zu runs\n", s.runs());
}

}  // namespace
