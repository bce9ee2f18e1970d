// The BMP file: headers, the pixel buffer filled by the conversion, and the
// file named after the input with ".bmp" appended.
#pragma once

#include <string>

#include "records.h"

// Converts the planar image buffer and writes `input_name` + ".bmp".
void write_bmp(const std::string& input_name, const my_bitmap_header& bmhd, const byte_buffer& planes);
