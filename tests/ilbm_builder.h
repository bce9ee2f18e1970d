// Builds ILBM files byte by byte for the tests: chunks with their pad bytes,
// the BMHD, CMAP and CAMG records, interleaved bitplanes from pixel values,
// and a ByteRun1 packer.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

using bytes = std::vector<uint8_t>;

inline void put_be16(bytes& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

inline void put_be32(bytes& out, uint32_t v) {
    put_be16(out, v >> 16);
    put_be16(out, v & 0xFFFF);
}

inline void append(bytes& out, const bytes& more) {
    out.insert(out.end(), more.begin(), more.end());
}

// A chunk whose header declares `declared` bytes; `data` follows as given.
inline bytes raw_chunk(const std::string& id, uint32_t declared, const bytes& data) {
    bytes out(id.begin(), id.end());
    put_be32(out, declared);
    append(out, data);
    return out;
}

// A well-formed chunk: size from the data, a pad byte after odd data.
inline bytes chunk(const std::string& id, const bytes& data) {
    bytes out = raw_chunk(id, static_cast<uint32_t>(data.size()), data);
    if (data.size() % 2) out.push_back(0);
    return out;
}

inline bytes form(const std::vector<bytes>& chunks, const std::string& type = "ILBM") {
    bytes body(type.begin(), type.end());
    for (const bytes& c : chunks) append(body, c);
    bytes out{'F', 'O', 'R', 'M'};
    put_be32(out, static_cast<uint32_t>(body.size()));
    append(out, body);
    return out;
}

struct bmhd_fields {
    uint16_t w = 0;
    uint16_t h = 0;
    uint8_t planes = 0;
    uint8_t compression = 0;
    uint8_t masking = 0;
    uint16_t page_w = 320;
    uint16_t page_h = 200;
};

inline bytes bmhd(const bmhd_fields& f) {
    bytes d;
    put_be16(d, f.w);
    put_be16(d, f.h);
    put_be16(d, 0);  // x
    put_be16(d, 0);  // y
    d.push_back(f.planes);
    d.push_back(f.masking);
    d.push_back(f.compression);
    d.push_back(0);  // pad1
    put_be16(d, 0);  // transparentColor
    d.push_back(10);
    d.push_back(11);
    put_be16(d, f.page_w);
    put_be16(d, f.page_h);
    return chunk("BMHD", d);
}

struct colour {
    uint8_t r, g, b;
};

inline bytes cmap(const std::vector<colour>& colours) {
    bytes d;
    for (const colour& c : colours) {
        d.push_back(c.r);
        d.push_back(c.g);
        d.push_back(c.b);
    }
    return chunk("CMAP", d);
}

inline bytes camg(uint32_t flags) {
    bytes d;
    put_be32(d, flags);
    return chunk("CAMG", d);
}

inline int plane_row_size(int w) {
    return (w + 15) / 16 * 2;
}

// Interleaved bitplanes: for each row, plane 0 first, bit p of value(x, y)
// in plane p; `extra` whole plane rows (a mask) follow each row's planes,
// filled with mask(x, y).
inline bytes planar(int w, int h, int planes, const std::function<uint64_t(int, int)>& value, int extra = 0,
                    const std::function<bool(int, int)>& mask = nullptr) {
    const int row = plane_row_size(w);
    bytes out(static_cast<size_t>(row) * static_cast<size_t>(h) * static_cast<size_t>(planes + extra));
    size_t at = 0;
    for (int y = 0; y < h; ++y) {
        for (int p = 0; p < planes + extra; ++p) {
            for (int x = 0; x < w; ++x) {
                const bool bit = p < planes ? (value(x, y) >> p) & 1 : (mask && mask(x, y));
                if (bit) out[at + static_cast<size_t>(x / 8)] |= static_cast<uint8_t>(0x80 >> (x % 8));
            }
            at += static_cast<size_t>(row);
        }
    }
    return out;
}

// ByteRun1: repeats of three or more as runs, the rest as literals of at
// most 128 bytes.
inline bytes byterun1(const bytes& in) {
    bytes out;
    size_t i = 0;
    while (i < in.size()) {
        size_t run = 1;
        while (i + run < in.size() && run < 128 && in[i + run] == in[i]) ++run;
        if (run >= 3) {
            out.push_back(static_cast<uint8_t>(257 - run));
            out.push_back(in[i]);
            i += run;
            continue;
        }
        size_t start = i;
        size_t n = 0;
        while (i < in.size() && n < 128) {
            size_t ahead = 1;
            while (i + ahead < in.size() && ahead < 3 && in[i + ahead] == in[i]) ++ahead;
            if (ahead >= 3) break;
            ++i;
            ++n;
        }
        out.push_back(static_cast<uint8_t>(n - 1));
        out.insert(out.end(), in.begin() + static_cast<long>(start), in.begin() + static_cast<long>(i));
    }
    return out;
}

// ByteRun1 as ILBM writers use it: each plane row packed on its own, so that
// no run crosses a row.
inline bytes byterun1_rows(const bytes& in, size_t row) {
    bytes out;
    for (size_t at = 0; at < in.size(); at += row)
        append(out, byterun1(bytes(in.begin() + static_cast<long>(at),
                                   in.begin() + static_cast<long>(std::min(in.size(), at + row)))));
    return out;
}

// A whole picture: header, optional mode, colour map, and the BODY packed as
// asked.
struct ilbm_picture {
    bmhd_fields header;
    std::vector<colour> colours;
    uint32_t mode = 0;  // CAMG flags; no CAMG chunk when 0
    bytes planes;       // the interleaved planes (with any mask rows)
};

inline bytes ilbm(const ilbm_picture& p) {
    std::vector<bytes> chunks{bmhd(p.header)};
    if (p.mode) chunks.push_back(camg(p.mode));
    if (!p.colours.empty()) chunks.push_back(cmap(p.colours));
    const size_t row = static_cast<size_t>(plane_row_size(p.header.w));
    chunks.push_back(
        chunk("BODY", p.header.compression == 1 && row ? byterun1_rows(p.planes, row) : p.planes));
    return form(chunks);
}
