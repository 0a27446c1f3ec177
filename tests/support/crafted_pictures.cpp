#include "crafted_pictures.h"

#include "files.h"
#include "pictures.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include <cstdio>
#include <jpeglib.h>
#include <zlib.h>

namespace lumara_test {

namespace {

// The side of the largest square picture of each kind that passes: the
// most pixels, or the most bytes of rows (half as many of 16-bit samples).
const uint32_t kLargestSide = 6000;
const uint32_t kLargest8BitRgbaSide = 5792;
const uint32_t kLargest16BitGreySide = 5792;
const uint32_t kLargest16BitGreyAlphaSide = 4095;
const uint32_t kLargest16BitRgbaSide = 2896;

std::string random_bytes(size_t count, unsigned seed)
{
    std::string bytes(count, '\0');
    for (char &c : bytes)
        c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 16);
    return bytes;
}

// ---------------------------------------------------------------- JPEG

// Where the entropy-coded data that starts at from ends: the next marker
// that is neither a stuffed zero nor a restart.
size_t end_of_scan_data(const std::string &jpeg, size_t from)
{
    for (size_t i = from; i + 1 < jpeg.size(); i++) {
        auto next = static_cast<unsigned char>(jpeg[i + 1]);
        if (static_cast<unsigned char>(jpeg[i]) == 0xFF && next != 0 && !(next >= 0xD0 && next <= 0xD7))
            return i;
    }
    return jpeg.size();
}

// A 4096x4096 progressive JPEG of 200-odd kilobytes whose one AC scan comes
// 10000 times over: each repeat is valid and walks every block again.
bool make_scan_bomb(const std::string &path)
{
    static const jpeg_scan_info scans[] = {{1, {0}, 0, 0, 0, 0}, {1, {0}, 1, 63, 0, 0}};
    JpegRecipe recipe{4096, 4096, 1};
    recipe.scans = scans;
    recipe.scan_count = 2;
    std::string jpeg = encode_jpeg(recipe);
    size_t dc_scan = jpeg.find("\xFF\xDA");
    if (dc_scan == std::string::npos)
        return false;
    size_t ac_part = end_of_scan_data(jpeg, dc_scan + 2);
    size_t end = jpeg.size() - 2;  // the end marker
    std::string ac = jpeg.substr(ac_part, end - ac_part);
    std::string bomb = jpeg.substr(0, ac_part);
    for (int i = 0; i < 10000; i++)
        bomb += ac;
    return write_text(path, bomb + "\xFF\xD9");
}

bool make_photo(const std::string &path)
{
    JpegRecipe recipe{800, 600};
    recipe.noise = true;
    return write_text(path, encode_jpeg(recipe));
}

bool make_progressive(const std::string &path)
{
    JpegRecipe recipe{1600, 1200};
    recipe.progressive = true;
    return write_text(path, encode_jpeg(recipe));
}

bool make_arithmetic(const std::string &path)
{
    JpegRecipe recipe{640, 480};
    recipe.noise = true;
    recipe.arithmetic = true;
    return write_text(path, encode_jpeg(recipe));
}

bool make_jpeg_with_trailing_data(const std::string &path)
{
    JpegRecipe recipe{640, 480};
    recipe.noise = true;
    return write_text(path, encode_jpeg(recipe) + random_bytes(4096, 99));
}

// The frame header says 12 bits a sample; an 8-bit decoder cannot go on.
bool make_12_bit(const std::string &path)
{
    std::string jpeg = encode_jpeg({320, 240});
    size_t sof = jpeg.find("\xFF\xC0");
    if (sof == std::string::npos)
        return false;
    jpeg[sof + 1] = '\xC1';  // extended sequential, where 12 bits are allowed
    jpeg[sof + 4] = 12;
    return write_text(path, jpeg);
}

// Red, in the inverted CMYK that Adobe's marker announces.
bool make_cmyk(const std::string &path)
{
    JpegRecipe recipe{320, 240, 4};
    const unsigned char red[4] = {255, 0, 0, 255};
    memcpy(recipe.colour, red, 4);
    return write_text(path, encode_jpeg(recipe));
}

// 268 megapixels in a few hundred kilobytes.
bool make_huge_jpeg(const std::string &path)
{
    JpegRecipe recipe{16384, 16384, 1};
    recipe.quality = 75;
    return write_text(path, encode_jpeg(recipe));
}

// 64 megapixels of coefficients held until the last scan: 128 MB.
bool make_huge_progressive(const std::string &path)
{
    JpegRecipe recipe{8192, 8192, 1};
    recipe.progressive = true;
    return write_text(path, encode_jpeg(recipe));
}

// The most coefficients a multi-scan JPEG may hold, in noise that makes
// every scan dear to decode: 5456 x 4096 in the usual 4:2:0, 1.5 blocks of
// 128 bytes for every 64 pixels, just under 64 MiB. What the limits every
// decoding runs under must still admit.
bool make_largest_progressive(const std::string &path)
{
    JpegRecipe recipe{5456, 4096};
    recipe.progressive = true;
    recipe.noise = true;
    return write_text(path, encode_jpeg(recipe));
}

// ----------------------------------------------------------------- PNG

struct PngSpec {
    uint32_t width, height;
    std::string before_pixels;  // chunks between the header and the pixels
    std::string after_end;      // bytes after IEND
    int bit_depth = 8;
    int colour_type = 2;        // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
    bool transparency = false;  // a tRNS chunk: alpha for the palette, or a grey that is clear
    int filter = 0;             // every row's filter: 0 none, 4 Paeth (the dearest to undo)
};

int png_samples(int colour_type)
{
    switch (colour_type) {
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 1;
    }
}

// The palette and tRNS chunks a low-bit-depth picture may carry.
std::string png_colour_chunks(const PngSpec &recipe)
{
    std::string chunks;
    const int entries = 1 << std::min(recipe.bit_depth, 8);
    if (recipe.colour_type == 3) {
        std::string palette;
        for (int i = 0; i < entries; i++)
            palette += {static_cast<char>(i * 255 / (entries - 1)), static_cast<char>(80), static_cast<char>(160)};
        chunks += png_chunk("PLTE", palette);
    }
    if (recipe.transparency && recipe.colour_type == 3) {
        std::string alpha;
        for (int i = 0; i < entries; i++)
            alpha.push_back(static_cast<char>(i % 2 ? 255 : 96));
        chunks += png_chunk("tRNS", alpha);
    } else if (recipe.transparency && recipe.colour_type == 0) {
        chunks += png_chunk("tRNS", std::string("\0\1", 2));
    }
    return chunks;
}

// A PNG of bands, its rows deflated one by one so that even 16384x16384
// needs no more memory than a row; a few hundred kilobytes at 8-bit RGB,
// tens at one bit a pixel.
std::string encode_png(const PngSpec &recipe)
{
    const size_t row_bytes = (static_cast<size_t>(recipe.width) * png_samples(recipe.colour_type) *
                                  recipe.bit_depth + 7) / 8;
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, 15, 8, Z_RLE);
    std::string packed, row(1 + row_bytes, '\0');
    row[0] = static_cast<char>(recipe.filter);
    std::string out_piece(1 << 16, '\0');
    for (uint32_t y = 0; y <= recipe.height; y++) {
        bool last = y == recipe.height;
        if (!last)
            memset(&row[1], static_cast<int>(64 + (y * 128 / recipe.height)), row.size() - 1);
        z.next_in = reinterpret_cast<Bytef *>(last ? nullptr : &row[0]);
        z.avail_in = last ? 0 : static_cast<uInt>(row.size());
        int flush = last ? Z_FINISH : Z_NO_FLUSH;
        do {
            z.next_out = reinterpret_cast<Bytef *>(&out_piece[0]);
            z.avail_out = static_cast<uInt>(out_piece.size());
            deflate(&z, flush);
            packed.append(out_piece.data(), out_piece.size() - z.avail_out);
        } while (z.avail_out == 0 || (last && z.avail_in > 0));
    }
    deflateEnd(&z);

    std::string header;
    put_be32(&header, recipe.width);
    put_be32(&header, recipe.height);
    header += {static_cast<char>(recipe.bit_depth), static_cast<char>(recipe.colour_type), 0, 0, 0};
    return kPngSignature + png_chunk("IHDR", header) + png_colour_chunks(recipe) +
           recipe.before_pixels + png_chunk("IDAT", packed) + png_chunk("IEND", "") + recipe.after_end;
}

bool make_png(const std::string &path)
{
    return write_text(path, encode_png({1024, 768, "", ""}));
}

bool make_png_with_trailing_data(const std::string &path)
{
    return write_text(path, encode_png({640, 480, "", random_bytes(4096, 5)}));
}

// Ancillary and private (lower-case first and third letters): decoders
// must skip its 40 MiB.
bool make_png_with_huge_chunk(const std::string &path)
{
    return write_text(path, encode_png({1024, 768, png_chunk("lmPd", std::string(40 << 20, '\0')), ""}));
}

// Two hundred compressed text chunks of 16 MiB each, in 3 MB.
bool make_png_with_text_bomb(const std::string &path)
{
    std::string zeros(16 << 20, '\0');
    uLongf size = compressBound(static_cast<uLong>(zeros.size()));
    std::string packed(size, '\0');
    compress2(reinterpret_cast<Bytef *>(&packed[0]), &size,
              reinterpret_cast<const Bytef *>(zeros.data()), static_cast<uLong>(zeros.size()), 9);
    packed.resize(size);
    std::string chunks;
    for (int i = 0; i < 200; i++)
        chunks += png_chunk("zTXt", "Comment" + std::string(2, '\0') + packed);
    return write_text(path, encode_png({640, 480, chunks, ""}));
}

bool make_huge_png(const std::string &path)
{
    return write_text(path, encode_png({16384, 16384, "", ""}));
}

// Over the limit on pixels, though within the old one on rows.
bool make_png_9200(const std::string &path)
{
    return write_text(path, encode_png({9200, 9200, "", ""}));
}

// The most pixels a PNG may have, every row Paeth-filtered: the most work
// an 8-bit RGB picture that passes can ask.
bool make_largest_png(const std::string &path)
{
    PngSpec recipe{kLargestSide, kLargestSide, "", ""};
    recipe.filter = 4;
    return write_text(path, encode_png(recipe));
}

// Every row Paeth-filtered, the dearest filter to undo. At few bits a
// pixel, each pixel is still expanded to RGB or RGBA and averaged down:
// the pixels, not the rows' bytes, are what such a picture costs; at 16
// bits a sample the rows are.
template <uint32_t Side, int Depth, int ColourType, bool Transparency = false>
bool make_paeth_png(const std::string &path)
{
    PngSpec recipe{Side, Side, "", ""};
    recipe.bit_depth = Depth;
    recipe.colour_type = ColourType;
    recipe.transparency = Transparency;
    recipe.filter = 4;
    return write_text(path, encode_png(recipe));
}

// ------------------------------------------------------------ the rest

// Run-length coded TGA of 16384x16384, 128 pixels a packet.
bool make_huge_tga(const std::string &path)
{
    const uint32_t side = 16384;
    std::string tga(18, '\0');
    tga[2] = 10;  // run-length true colour
    tga[12] = static_cast<char>(side & 0xFF);
    tga[13] = static_cast<char>(side >> 8);
    tga[14] = static_cast<char>(side & 0xFF);
    tga[15] = static_cast<char>(side >> 8);
    tga[16] = 24;
    tga[17] = 0x20;  // top row first
    const char packet[4] = {static_cast<char>(0xFF), 10, 20, 30};
    size_t packets = static_cast<size_t>(side) * side / 128;
    tga.reserve(tga.size() + packets * 4);
    for (size_t i = 0; i < packets; i++)
        tga.append(packet, 4);
    return write_text(path, tga);
}

std::string blurred_svg(int width, int height, int shapes, int blur)
{
    std::string svg = "<svg xmlns='http://www.w3.org/2000/svg' width='" + std::to_string(width) +
                      "' height='" + std::to_string(height) + "'><filter id='b'>" +
                      "<feGaussianBlur stdDeviation='" + std::to_string(blur) + "'/></filter>";
    for (int i = 0; i < shapes; ++i)
        svg += "<rect x='" + std::to_string(i * 10) + "' y='" + std::to_string(i * 5) +
               "' width='" + std::to_string(width * 5 / 6) + "' height='" +
               std::to_string(height * 7 / 8) +
               "' fill='#804020' fill-opacity='0.5' filter='url(#b)'/>";
    return svg + "</svg>";
}

// A few kilobytes that blur sixty shapes as large as the picture.
bool make_blurred_svg(const std::string &path)
{
    return write_text(path, blurred_svg(1200, 800, 60, 300));
}

// Blurring at 3000x2000 needs several surfaces of 24 MB at once.
bool make_large_blurred_svg(const std::string &path)
{
    return write_text(path, blurred_svg(3000, 2000, 40, 400));
}

}  // namespace

const std::vector<CraftedPicture> &crafted_pictures()
{
    static const std::vector<CraftedPicture> pictures = {
        {"jpeg_photo", "zoom", true, nullptr, make_photo},
        {"progressive_jpeg", "zoom", true, nullptr, make_progressive},
        {"progressive_scan_bomb", "zoom", false, "more than 100 scans", make_scan_bomb},
        {"arithmetic_coded_jpeg", "zoom", false, "arithmetic coding", make_arithmetic},
        {"jpeg_with_4k_after_its_end", "zoom", true, nullptr, make_jpeg_with_trailing_data},
        {"jpeg_12_bit", "zoom", false, "precision 12", make_12_bit},
        {"cmyk_jpeg", "stretched", true, nullptr, make_cmyk},
        {"jpeg_16384_square_tiled", "wallpaper", true, nullptr, make_huge_jpeg},
        {"jpeg_16384_square_centred", "centered", true, nullptr, make_huge_jpeg},
        {"jpeg_16384_square_zoomed", "zoom", true, nullptr, make_huge_jpeg},
        {"progressive_jpeg_largest", "zoom", true, nullptr, make_largest_progressive},
        {"progressive_jpeg_8192_square", "zoom", false, "over the 64 MB limit",
         make_huge_progressive},
        {"png", "zoom", true, nullptr, make_png},
        {"png_with_4k_after_its_end", "zoom", true, nullptr, make_png_with_trailing_data},
        {"png_with_40_mib_private_chunk", "zoom", true, nullptr, make_png_with_huge_chunk},
        {"png_with_text_bomb", "zoom", true, nullptr, make_png_with_text_bomb},
        {"png_16384_square_tiled", "wallpaper", false, "megapixels, over the", make_huge_png},
        {"png_9200_square_centred", "centered", false, "megapixels, over the", make_png_9200},
        {"png_6000_square_centred", "centered", true, nullptr, make_largest_png},
        {"png_6000_square_scaled", "scaled", true, nullptr, make_largest_png},
        {"png_8_bit_rgba_6000_square", "zoom", false, "of rows, over the 128 MB limit",
         make_paeth_png<6000, 8, 6>},
        {"png_16_bit_rgba_4200_square", "zoom", false, "of rows, over the 64 MB limit",
         make_paeth_png<4200, 16, 6>},
        // 268 megapixels in 64 KB, at one bit a pixel.
        {"png_1_bit_palette_trns_16384_square", "zoom", false, "megapixels, over the",
         make_paeth_png<16384, 1, 3, true>},
        {"png_1_bit_grey_16384_square", "zoom", false, "megapixels, over the",
         make_paeth_png<16384, 1, 0, false>},
        // Each kind at the most pixels that pass.
        {"png_1_bit_palette_largest", "zoom", true, nullptr, make_paeth_png<kLargestSide, 1, 3, false>},
        {"png_1_bit_palette_trns_largest", "zoom", true, nullptr, make_paeth_png<kLargestSide, 1, 3, true>},
        {"png_2_bit_palette_largest", "zoom", true, nullptr, make_paeth_png<kLargestSide, 2, 3, false>},
        {"png_2_bit_palette_trns_largest", "zoom", true, nullptr, make_paeth_png<kLargestSide, 2, 3, true>},
        {"png_4_bit_palette_largest", "zoom", true, nullptr, make_paeth_png<kLargestSide, 4, 3, false>},
        {"png_4_bit_palette_trns_largest", "zoom", true, nullptr, make_paeth_png<kLargestSide, 4, 3, true>},
        {"png_1_bit_grey_largest", "zoom", true, nullptr, make_paeth_png<kLargestSide, 1, 0, false>},
        {"png_1_bit_grey_trns_largest", "zoom", true, nullptr, make_paeth_png<kLargestSide, 1, 0, true>},
        {"png_2_bit_grey_largest", "zoom", true, nullptr, make_paeth_png<kLargestSide, 2, 0, false>},
        {"png_2_bit_grey_trns_largest", "zoom", true, nullptr, make_paeth_png<kLargestSide, 2, 0, true>},
        {"png_4_bit_grey_largest", "zoom", true, nullptr, make_paeth_png<kLargestSide, 4, 0, false>},
        {"png_4_bit_grey_trns_largest", "zoom", true, nullptr, make_paeth_png<kLargestSide, 4, 0, true>},
        {"png_16_bit_rgba_largest", "zoom", true, nullptr, make_paeth_png<kLargest16BitRgbaSide, 16, 6>},
        {"png_16_bit_grey_alpha_largest", "zoom", true, nullptr, make_paeth_png<kLargest16BitGreyAlphaSide, 16, 4>},
        {"png_16_bit_grey_largest", "zoom", true, nullptr, make_paeth_png<kLargest16BitGreySide, 16, 0>},
        {"png_8_bit_grey_largest", "zoom", true, nullptr, make_paeth_png<kLargestSide, 8, 0>},
        {"png_8_bit_rgba_largest", "zoom", true, nullptr, make_paeth_png<kLargest8BitRgbaSide, 8, 6>},
        {"tga_16384_square_centred", "centered", false, "over the 64 MB limit", make_huge_tga},
        // Drawn small, the blur is small too; drawn at its own size, it is not.
        {"blurred_svg_zoomed", "zoom", true, nullptr, make_blurred_svg},
        {"blurred_svg_centred", "centered", false, "more than 2 s of CPU", make_blurred_svg},
        {"large_blurred_svg_centred", "centered", false, "MB of memory", make_large_blurred_svg},
    };
    return pictures;
}

}  // namespace lumara_test
