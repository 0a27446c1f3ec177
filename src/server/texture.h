// Equirectangular texture maps: checking and decoding JPEG files, the sRGB
// transfer curve, resampling in linear light, and repairs of the stock maps.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace lumara {

// 8-bit sRGB pixels, three bytes each, rows top (north) to bottom.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

// Limits on texture files: anything beyond is refused before it is decoded,
// so a hostile file cannot take more than about this much memory.
constexpr long kMaxTextureBytes = 64L << 20;
constexpr int kMaxTextureSide = 21600;  // NASA's largest Blue Marble
constexpr int kMinTextureWidth = 64;
constexpr int kMinTextureHeight = 32;

// A texture file that passed the checks: a regular file of bounded size
// whose JPEG header gives sizes within the limits. Decoding waits until the
// resolution the pictures need is known.
struct TextureFile {
    std::string path;
    std::vector<unsigned char> jpeg;
    int width = 0;
    int height = 0;
};

// Reads and checks a texture file; on failure says why in *error, naming the
// file. Never blocks on FIFOs or devices.
bool read_texture_file(const std::string &path, TextureFile *out, std::string *error);

// Decodes the file at the smallest of libjpeg-turbo's scaling factors that
// still gives at least min_width columns (the whole size when the file has
// fewer). A damaged or truncated file is an error.
bool decode_texture(const TextureFile &file, int min_width, Image *out, std::string *error);

// Reads and decodes a JPEG file whole (checked as above).
bool load_jpeg_file(const std::string &path, Image *out, std::string *error);

// sRGB byte -> linear light 0..1.
const float *srgb_decode_table();
// sRGB byte -> linear light 0..65535 (and a zero after the last entry, for
// the drawing loops' four-byte gathers).
const uint16_t *srgb_decode16_table();
// Linear light 0..1 -> sRGB byte, by a table with this many steps (and
// three bytes after them, for the same gathers).
constexpr int kEncodeSteps = 16384;
const uint8_t *srgb_encode_table();

inline uint8_t srgb_encode(float linear)
{
    int i = static_cast<int>(linear * (kEncodeSteps - 1) + 0.5f);
    i = i < 0 ? 0 : i > kEncodeSteps - 1 ? kEncodeSteps - 1 : i;
    return srgb_encode_table()[i];
}

// Fills the holes of a mosaic (texels whose three channels are all at most
// `black`, and the JPEG ringing one texel around them) from the surrounding
// texels, working inwards from each hole's edge. Returns how many texels
// were filled. Only for maps with no true black, such as the moon's.
size_t fill_holes(Image *img, int black);

// The stock Blue Marble has a flat, nearly black patch with straight edges
// over the Southern Ocean where its source had no data. Finds such texels
// (far darker and less green than any sea) between 50 and 80 degrees south
// and fills them smoothly from the sea around them (not from ice or land).
// Returns how many texels were filled.
size_t fill_dark_sea(Image *img);

// Near its poles the Clementine mosaic turns into streaks and blocks of
// black shadow and white glare. Finds, within 12 degrees of each pole, the
// row farthest from it where such texels make up a large share, and
// replaces everything poleward of it by the surface just equatorward,
// mirrored. Returns how many rows were replaced.
int fill_polar_streaks(Image *img);

// Area-averaging resample in linear light (a box filter in both directions,
// exact for any ratio); sizes that do not shrink are interpolated linearly.
Image resample(const Image &img, int new_width, int new_height);

// Bilinear sample at texel coordinates (x wraps around the date line, y is
// clamped at the poles). Writes three floats, linear light 0..1.
void sample_bilinear(const Image &img, double x, double y, float *out);

// The three texture maps: the checked files, and once decoded (or set
// directly, by tests) their 8-bit sRGB pixels.
struct Textures {
    TextureFile day_file, night_file, moon_file;
    Image day, night, moon;
};

// Reads and checks the three files; on failure names the file in *error.
// Decoding waits until the sizes needed are known.
bool load_textures(const std::string &day, const std::string &night, const std::string &moon,
                   Textures *out, std::string *error);

// The decoded textures themselves, for pictures drawn at any size and
// centre: each picture resamples them as it is drawn, so a size costs no
// memory of its own. The night map is brought to the day map's size. Each
// kind has levels, finest first, each half the one before, down to what
// the smallest picture needs (and the Earth's, one as wide as each map
// asked for at start-up).
struct EarthSource {
    std::vector<Image> day, night;
};
struct MoonSource {
    std::vector<Image> levels;
    // The moon always turns the same face to the Earth: its levels may keep
    // only the columns of that side. Level i then holds the columns from
    // first_col[i] on of a map full_width[i] wide; empty, whole maps.
    std::vector<int> first_col, full_width;

    int width_of(size_t level) const { return full_width.empty() ? levels[level].width : full_width[level]; }
    int first_of(size_t level) const { return first_col.empty() ? 0 : first_col[level]; }
};

// Decodes the Earth's maps or the moon's for pictures up to map_width wide
// (the moon: up to that circumference), at the smallest of libjpeg-turbo's
// scales that gives it, and repairs them. The compressed files stay.
// map_widths, when given, adds a level exactly that wide for each map
// narrower than the finest level: such a map then reads its columns
// straight from the level, with nothing to resample per frame.
bool build_earth_source(const Textures &tex, int map_width, int smallest_width,
                        std::shared_ptr<const EarthSource> *out, std::string *error,
                        const std::vector<int> &map_widths = {});
bool build_moon_source(const Textures &tex, int width, int smallest_width, std::shared_ptr<const MoonSource> *out,
                       std::string *error);

// The texture catalogue: the pictures other than the six of the stock
// sizes are drawn straight from the decoded textures, which all of them
// share; each kind is decoded when it is first needed, at the resolution
// the largest picture asks for.
struct Catalogue {
    Textures files;          // checked, still compressed
    int map_width = 0;       // the largest picture's width: no texture is decoded finer
    int moon_width = 0;      // the moon's circumference at its largest
    int smallest_earth = 0;  // what the smallest globe needs
    int smallest_moon = 0;
    bool fixed_center = false;
    double center = 0;
    bool keep_files = true;  // false: the compressed files go once both are decoded
    std::mutex lock;
    std::shared_ptr<const EarthSource> earth;
    std::shared_ptr<const MoonSource> moon;
};

// The catalogue's decoded Earth maps or moon map, decoded now if they are
// not yet (the caller holds its lock).
bool ensure_earth(Catalogue *c, std::string *error);
bool ensure_moon(Catalogue *c, std::string *error);

} // namespace lumara
