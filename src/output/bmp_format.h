// The layout of an uncompressed 24-bit BMP file: a 14-byte file header, a
// 40-byte info header, then the pixel rows, the bottom one first, each
// padded to a multiple of 4 bytes. Nothing here reads or writes a file.
#pragma once

#include <cstdint>

#include "common/records.h"

constexpr uint64_t bmp_headers_bytes = sizeof(my_bmp_header) + sizeof(my_bmp_info);

// Bytes in one 24-bit BMP row: 3 * width up to a multiple of 4, at least 4.
int32_t bmp_row_bytes(int32_t width);

// The two headers of a picture of w by h pixels. bfSize is the file's length
// (0 when that does not fit in 32 bits); biSizeImage, the resolutions and the
// colour counts are left 0, as the format allows for uncompressed pictures.
struct bmp_headers {
    my_bmp_header header;
    my_bmp_info info;
};
bmp_headers make_bmp_headers(int32_t w, int32_t h);

// The headers as they lie at the start of the file.
void put_bmp_headers(const bmp_headers& headers, uint8_t* to);

// Where picture rows first to first + rows - 1 of a picture h rows high lie
// among the pixel bytes: rows are stored bottom-up, so the band's last row
// comes first.
inline uint64_t bmp_band_offset(uint32_t h, uint64_t row_bytes, uint32_t first, uint32_t rows) {
    return uint64_t(h - first - rows) * row_bytes;
}
