// The records of the two file formats and their byte order, and the
// small records that carry a picture from one stage to the next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#pragma pack(push, 1)

// The 12 bytes that open an IFF file: "FORM", the form size, the form type.
struct my_iff_header {
    uint8_t id[4];
    uint32_t size;
    uint8_t type[4];
};
static_assert(sizeof(my_iff_header) == 12);

struct my_chunk_header {
    uint8_t id[4];
    uint32_t size;
};
static_assert(sizeof(my_chunk_header) == 8);

// BMHD. Fields the converter never uses (x, y, transparentColor) keep the
// file's byte order.
struct my_bitmap_header {
    uint16_t w;
    uint16_t h;
    int16_t x;
    int16_t y;
    uint8_t nPlanes;
    uint8_t masking;
    uint8_t compression;
    uint8_t pad1;
    uint16_t transparentColor;
    uint8_t xAspect;
    uint8_t yAspect;
    uint16_t pageWidth;
    uint16_t pageHeight;
};
static_assert(sizeof(my_bitmap_header) == 20);

struct my_bmp_header {
    uint8_t bfType[2];
    uint32_t bfSize;
    uint16_t bfReserved1;
    uint16_t bfReserved2;
    uint32_t bfOffBits;
};
static_assert(sizeof(my_bmp_header) == 14);

struct my_bmp_info {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
};
static_assert(sizeof(my_bmp_info) == 40);

#pragma pack(pop)

// IFF numbers are big-endian and BMP numbers little-endian, whatever the host.
inline uint16_t from_be16(uint16_t raw) {
    uint8_t b[2];
    std::memcpy(b, &raw, 2);
    return static_cast<uint16_t>(b[0] << 8 | b[1]);
}

inline uint32_t from_be32(uint32_t raw) {
    uint8_t b[4];
    std::memcpy(b, &raw, 4);
    return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

inline uint16_t to_le16(uint16_t v) {
    const uint8_t b[2] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8)};
    uint16_t raw;
    std::memcpy(&raw, b, 2);
    return raw;
}

inline uint32_t to_le32(uint32_t v) {
    const uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8),
                          static_cast<uint8_t>(v >> 16), static_cast<uint8_t>(v >> 24)};
    uint32_t raw;
    std::memcpy(&raw, b, 4);
    return raw;
}

// Where the BODY's data lie in the input, and how many bytes the chunk
// declares (the input may end before them; missing bytes read as zero).
struct body_bytes {
    uint64_t at = 0;
    uint32_t size = 0;
};

struct rgb {
    uint8_t red;
    uint8_t green;
    uint8_t blue;
};
