/*
 * Pango parses colour text into a local value that reaches the caller only on success; the other
 * two functions are independent of it.
 */
#include "color_text.h"

#include <pango/pango.h>

bool read_color(const char *text, Rgb16 *out)
{
    PangoColor colour;
    if (!text || !pango_color_parse(&colour, text))
        return false;
    *out = {colour.red, colour.green, colour.blue};
    return true;
}

std::string color_refusal(const char *key, const char *text)
{
    return std::string(key) + " '" + (text ? text : "") +
           "' is not a colour: #rgb, #rrggbb, #rrrgggbbb, #rrrrggggbbbb or a colour name "
           "such as DarkSlateGray is understood";
}

unsigned color_channel_8bit(unsigned channel16)
{
    // Half the divisor is added first, so 200 becomes 1 where plain division gives 0.
    return (channel16 * 255u + 32767u) / 65535u;
}
