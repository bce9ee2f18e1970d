// One part of one picture's conversion, done once in a process of its own,
// so that it costs what it costs a program that starts for it:
//   none     nothing: the cost of the process, which the others include
//   read     reading the input in 1 MiB pieces, as the I/O floor does
//   write    reading, then writing a new file of the BMP's size at OUT
//            from the same 1 MiB buffer, its blocks set aside first: the
//            I/O floor's "reserve", whose buffer holds the input's bytes
//   decode   the chunk walk, reading and decoding the BODY, band by band
//   convert  the same, with each band converted, the rows never written
// bounds.py times each, less `none`, as R, R + W, D and R + K.
// Usage: stages IN OUT PART
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/buffers.h"
#include "common/console_io.h"
#include "convert/band_conversion.h"
#include "ilbm/body_decoder.h"
#include "ilbm/ilbm_reader.h"
#include "input/input_source.h"
#include "output/bmp_format.h"
#include "pipeline/band_pipeline.h"

namespace {

// As the I/O floor's: memory the system has not given the program yet.
char piece[1 << 20];

void read_whole(const char* path) {
    const int in = ::open(path, O_RDONLY);
    if (in < 0) std::exit(1);
    while (::read(in, piece, sizeof piece) > 0) {
    }
    ::close(in);
}

void write_new(const std::string& path, uint64_t bytes) {
    const int out = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0) std::exit(1);
#ifdef __linux__
    ::fallocate(out, FALLOC_FL_KEEP_SIZE, 0, static_cast<off_t>(bytes));
#endif
    for (uint64_t left = bytes; left;) {
        const size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof piece));
        if (::write(out, piece, n) != static_cast<ssize_t>(n)) std::exit(1);
        left -= n;
    }
    if (::close(out) != 0) std::exit(1);
}

// Takes the decoder's bands into one room, and converts each where asked.
class one_room final : public band_receiver {
  public:
    one_room(band_conversion* conversion, uint64_t row_bytes, uint32_t band_rows)
        : conversion_(conversion) {
        if (!conversion) return;
        rows_ = new_byte_buffer(row_bytes * band_rows);
        scratch_ = new_byte_buffer(conversion->scratch_bytes());
    }
    uint8_t* room(uint64_t bytes) override {
        if (planes_.length != bytes)
            planes_ = new_byte_buffer(bytes);
        else if (bytes)
            std::memset(planes_.data, 0, static_cast<size_t>(bytes));
        return planes_.data;
    }
    void take(const uint8_t* planes, uint32_t first, uint32_t rows) override {
        if (!conversion_) return;
        conversion_->note(planes, first, rows, notes_);
        conversion_->convert(notes_, planes, rows_.data, rows, scratch_.data);
    }

  private:
    band_conversion* conversion_;
    byte_buffer planes_, rows_, scratch_;
    band_notes notes_;
};

// The walk and the BODY, as the program reads them, converted where
// `converting`.
void decode(const char* path, bool converting) {
    input_source in(path);
    my_iff_header header{};
    in.read_raw(header);
    picture pic = read_chunks(in);
    if (!pic.body_loaded || pic.bmhd.compression > 1) return;
    read_behind_body(in, pic, 8 + uint64_t{from_be32(header.size)});
    band_conversion conversion(pic);
    const uint64_t row_bytes = bmp_row_bytes(pic.bmhd.w);
    const pipeline_plan plan =
        plan_pipeline(pic.bmhd, row_bytes, true, 1, conversion.most_band_rows(), conversion.rows_together());
    conversion.start();
    one_room receiver(converting ? &conversion : nullptr, row_bytes, plan.band_rows);
    decode_body(pic.bmhd, pic.pic_bytes, in, pic.body, receiver, plan.band_rows, false, plan.read_piece);
}

uint64_t bmp_bytes_of(const char* path) {
    input_source in(path);
    my_iff_header header{};
    in.read_raw(header);
    const picture pic = read_chunks(in);
    return 54 + uint64_t(bmp_row_bytes(pic.bmhd.w)) * pic.bmhd.h;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: stages IN OUT none|read|write|decode|convert\n");
        return 2;
    }
    const char* in = argv[1];
    const std::string out = argv[2];
    const std::string part = argv[3];
    // The walk's report goes nowhere.
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    try {
        if (part == "read" || part == "write") read_whole(in);
        if (part == "write") write_new(out, bmp_bytes_of(in));
        if (part == "decode" || part == "convert") decode(in, part == "convert");
    } catch (const failure& f) {
        std::fprintf(stderr, "%s\n", diagnostic_text(f).c_str());
        return 1;
    }
    return 0;
}
