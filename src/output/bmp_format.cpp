/*
 * Works out the padded row length, fills both headers in little-endian order from the picture's
 * size, and lays them out as bytes.
 */
#include "output/bmp_format.h"

#include <cstring>

int32_t bmp_row_bytes(int32_t width) {
    if (width <= 0) return 4;
    // Width 5 gives 15 bytes, and (15 + 3) / 4 * 4 = 16.
    return static_cast<int32_t>((int64_t{width} * 3 + 3) / 4 * 4);
}

bmp_headers make_bmp_headers(int32_t w, int32_t h) {
    bmp_headers b;
    std::memset(&b.header, 0, sizeof b.header);
    b.header.bfType[0] = 'B';
    b.header.bfType[1] = 'M';
    b.header.bfOffBits = to_le32(bmp_headers_bytes);
    // Readers check bfSize against the file's length; a file past 4 GiB - 1
    // cannot state it, and 0 there reads as "unknown".
    const uint64_t length = bmp_headers_bytes + uint64_t(bmp_row_bytes(w)) * uint64_t(h < 0 ? 0 : h);
    if (length <= UINT32_MAX) b.header.bfSize = to_le32(static_cast<uint32_t>(length));

    std::memset(&b.info, 0, sizeof b.info);
    b.info.biSize = to_le32(sizeof(my_bmp_info));
    b.info.biWidth = static_cast<int32_t>(to_le32(static_cast<uint32_t>(w)));
    // A positive height marks the rows as bottom-up, the order bmp_band_offset places them in.
    b.info.biHeight = static_cast<int32_t>(to_le32(static_cast<uint32_t>(h)));
    b.info.biPlanes = to_le16(1);
    b.info.biBitCount = to_le16(24);
    return b;
}

void put_bmp_headers(const bmp_headers& headers, uint8_t* to) {
    // Copied one by one, so padding between the struct's members could not reach the file; `to`
    // needs room for bmp_headers_bytes.
    std::memcpy(to, &headers.header, sizeof headers.header);
    std::memcpy(to + sizeof headers.header, &headers.info, sizeof headers.info);
}
