// Uncompressed 24-bit BMP: a 14-byte file header, a 40-byte info header and
// bottom-up rows. bfSize and biSizeImage are left 0, as the format allows
// for uncompressed pictures.
#include "bmp_writer.h"

#include "console_io.h"

void write_bmp(const std::string& input_name, const my_bitmap_header& bmhd, const byte_buffer& pixels) {
    my_bmp_header header;
    std::memset(&header, 0, sizeof header);
    header.bfType[0] = 'B';
    header.bfType[1] = 'M';
    header.bfOffBits = to_le32(sizeof(my_bmp_header) + sizeof(my_bmp_info));

    const int32_t width = bmhd.w;
    const int32_t height = bmhd.h;
    my_bmp_info info;
    std::memset(&info, 0, sizeof info);
    info.biSize = to_le32(sizeof(my_bmp_info));
    info.biWidth = static_cast<int32_t>(to_le32(static_cast<uint32_t>(width)));
    info.biHeight = static_cast<int32_t>(to_le32(static_cast<uint32_t>(height)));
    info.biPlanes = to_le16(1);
    info.biBitCount = to_le16(24);

    // Opened only now, so that nothing before leaves a file behind.
    const std::string output_name = input_name + ".bmp";
    opened_file out = open_file(output_name, "wb");
    print_line("Saving as ", output_name, "...");
    write_raw(out, header, "my_bmp_header");
    write_raw(out, info, "my_bmp_info");
    write_raw(out, pixels);
    close_file(out);
}
