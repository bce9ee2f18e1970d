// Every rule that makes the picture's palette: the colour map, CMYK inks
// where there is none, the grey ramp where there is neither, the
// Extra-Half-Brite colours (one rule: entry k + 32 is entry k halved), the
// display modes, and a register set as the rows go down.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "common/records.h"

// The palette and the display modes of a picture, as the walk leaves them
// at the BODY: made only by the rules below, read by the conversion.
struct picture_palette {
    rgb colours[256]{};
    bool ham = false;
    bool ehb = false;
    // The half-bright colours the colour maps read so far would make, from
    // entry 32 up to halved_end, whether or not the mode is known yet:
    // paint programs often write the CAMG chunk after the CMAP chunk, and
    // the format fixes no order.
    rgb halved[256]{};
    uint32_t halved_end = 32;
};

// A colour map's bytes (red, green, blue), `count` colours of them: the
// palette's first entries, and the half-bright ones from 32 on where the
// mode is known, or later becomes known.
void set_colour_map(picture_palette& p, const uint8_t* bytes, uint32_t count);

// A CMYK chunk's colours as the bytes of a colour map.
std::vector<uint8_t> cmyk_as_colour_map(const uint8_t* bytes, uint64_t size);

// The display mode turns Extra-Half-Brite on: the palette ends as if it had
// come before every colour map.
void turn_on_half_bright(picture_palette& p);
// The display mode turns Hold-And-Modify on.
void turn_on_ham(picture_palette& p);

// The palette as the BODY begins, for a picture of header `b`, with the
// colours of its last colour map where it has one, the CMYK chunk's
// colours (empty where none) and whether a display mode was read: a
// picture without a colour map gets the CMYK colours, else the grey ramp;
// six planes with 32 colours and no mode are half-bright.
void settle_palette(picture_palette& p, const my_bitmap_header& b, std::optional<uint32_t> colour_map_colours,
                    const std::vector<uint8_t>& cmyk, bool mode);

// The one half-bright rule: each component halved.
inline rgb half_bright(rgb c) {
    return {static_cast<uint8_t>(c.red >> 1), static_cast<uint8_t>(c.green >> 1),
            static_cast<uint8_t>(c.blue >> 1)};
}

// Register `reg` of `colours` becomes `colour` as the rows go down; with
// Extra-Half-Brite, entries 32 to 63 follow entries 0 to 31. (Here, so
// that it is made in line with the rows that call it.)
inline void set_register(rgb (&colours)[256], uint8_t reg, rgb colour, bool extra_half_brite) {
    colours[reg] = colour;
    if (extra_half_brite && reg < 32) colours[reg + 32] = half_bright(colour);
}
