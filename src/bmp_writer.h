// The BMP file: headers and the pixel buffer, written under the input's name
// with ".bmp" appended.
#pragma once

#include <string>

#include "records.h"

// Writes `input_name` + ".bmp": the headers for bmhd's w and h, then the
// pixel buffer (bmp_row_bytes(w) * h bytes) as it stands.
void write_bmp(const std::string& input_name, const my_bitmap_header& bmhd, const byte_buffer& pixels);
