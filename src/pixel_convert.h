// Bitplanes to 24-bit pixels: through the palette, by the Hold-And-Modify
// rules, or straight from the planes for true colour.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "bmp_writer.h"
#include "ilbm_reader.h"
#include "records.h"

// Bytes in one 24-bit BMP row: 3 * width up to a multiple of 4, at least 4.
int32_t bmp_row_bytes(int32_t width);

// One HAM pixel: v's colour by its control bits, from the palette colour of v
// and the held colour, which becomes the result. Fewer than 7 planes follow the
// HAM6 rule, 7 and more the HAM8 rule.
rgb ham_pixel(uint8_t v, uint8_t nPlanes, rgb palette_colour, rgb& held);

// Fills the pixel buffer (bmp_row_bytes(w) * h bytes, zero) from the planar
// image buffer (plane_row_bytes(w) * h * nPlanes bytes), bottom row first,
// blue, green, red.
void convert_planes(const byte_buffer& planes, byte_buffer& pixels, int32_t w, int32_t h, uint8_t nPlanes);

// Converts the bands of the planar image into the output's bands. With the
// output's second thread, a band is converted by whichever thread is free
// first, while the next are decoded into rooms of their own.
class pixel_converter final : public band_receiver {
  public:
    pixel_converter(const my_bitmap_header& b, bmp_output& out);
    ~pixel_converter();
    uint8_t* room(uint64_t bytes) override;
    void take(const uint8_t* planes, uint32_t first, uint32_t rows) override;
    // Converts the bands left and waits for those the other thread has
    // begun; every band is then in the output.
    void finish();

  private:
    bool convert_a_band();

    static constexpr uint64_t rooms = 4;
    struct job {
        byte_buffer planes;
        bmp_place place{};
        uint32_t first = 0;
        uint32_t rows = 0;
        std::atomic<uint64_t> done{0};  // 1 + the last band converted from here
    };
    struct rules;
    std::unique_ptr<rules> rules_;
    bmp_output& out_;
    job jobs_[rooms];
    std::atomic<uint64_t> taken_{0};    // bands taken, ready to convert
    std::atomic<uint64_t> claimed_{0};  // bands a thread has begun to convert
};

// Decodes the BODY (reporting as decode_body does) and converts it band by
// band into one pixel buffer, which it returns.
byte_buffer convert_body(picture& pic, uint32_t band_rows);
