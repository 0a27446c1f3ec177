/*
 * Turns configured addresses into cloud sources and builds the address to request from each.
 * cloud_sources classifies each address by its query through cloud_source; cloud_request_url later
 * returns a plain picture's address untouched but rewrites a WMS one for the wanted size. Both
 * rely on query_items, which splits the query without decoding it.
 */
#include "cloud_sources.h"

#include <algorithm>
#include <cctype>

namespace lumara {

// Both are derived from EUMETSAT's imagery; README and lumara-server(1)
// carry their terms and the attribution they ask for.
static const char *const kBuiltinSources[] = {
    "https://clouds.matteason.co.uk/images/4096x2048/clouds.jpg",
    "https://view.eumetsat.int/geoserver/wms?SERVICE=WMS&REQUEST=GetMap&VERSION=1.3.0"
    "&LAYERS=mumi:worldcloudmap_ir108&STYLES=&CRS=EPSG:4326&BBOX=-90,-180,90,180"
    "&WIDTH=4096&HEIGHT=2048&FORMAT=image/png",
};

static std::string upper(std::string s)
{
    // toupper is undefined for negative values, which plain char can hold, hence the unsigned char
    // parameter.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

// The query's "NAME=value" items, in order.
static std::vector<std::string> query_items(const std::string &url, std::string *base)
{
    std::vector<std::string> items;
    const size_t q = url.find('?');
    *base = url.substr(0, q);
    if (q == std::string::npos)
        return items;
    // Empty items are dropped: m?A=1&&B=2 gives base m and the items A=1 and B=2. An address
    // without a query returned above, with base the whole of it.
    size_t start = q + 1;
    for (;;) {
        const size_t amp = url.find('&', start);
        const std::string item = url.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        if (!item.empty())
            items.push_back(item);
        if (amp == std::string::npos)
            break;
        start = amp + 1;
    }
    return items;
}

static std::string item_name(const std::string &item)
{
    // Names compare without regard to case, and an item without = is all name, since substr then
    // takes the whole string.
    return upper(item.substr(0, item.find('=')));
}

static std::string item_value(const std::string &item)
{
    const size_t eq = item.find('=');
    return eq == std::string::npos ? "" : item.substr(eq + 1);
}

CloudSource cloud_source(const std::string &url)
{
    std::string base;
    // A map request is known by its REQUEST item alone, so width=, bbox= or a path that looks like
    // WMS does not decide it.
    for (const std::string &item : query_items(url, &base))
        if (item_name(item) == "REQUEST" && upper(item_value(item)) == "GETMAP")
            return {url, CloudKind::wms};
    return {url, CloudKind::picture};
}

std::vector<CloudSource> cloud_sources(const std::vector<std::string> &user_urls)
{
    std::vector<CloudSource> list;
    // The user's addresses replace the built-in ones rather than adding to them, and keep their
    // order, which is the order they are tried in.
    if (user_urls.empty())
        for (const char *url : kBuiltinSources)
            list.push_back(cloud_source(url));
    for (const std::string &url : user_urls)
        list.push_back(cloud_source(url));
    return list;
}

std::string cloud_request_url(const CloudSource &source, int width, int height)
{
    if (source.kind != CloudKind::wms)
        return source.url;
    std::string base;
    std::vector<std::string> items = query_items(source.url, &base);
    // WMS 1.3.0 gives EPSG:4326 in latitude, longitude order; earlier
    // versions, and other CRSs named for it, longitude first.
    bool latitude_first = false;
    // The CRS is examined in a loop of its own so that the result does not depend on whether
    // VERSION or CRS comes first. Without a VERSION item the box is longitude first.
    for (const std::string &item : items)
        if (item_name(item) == "VERSION")
            latitude_first = item_value(item) == "1.3.0";
    for (const std::string &item : items)
        if (item_name(item) == "CRS" && upper(item_value(item)) != "EPSG:4326")
            latitude_first = false;
    // The old size and box are removed, in whatever case they were written, before the new ones
    // are appended, so each appears once. The remaining items keep their order and spelling.
    items.erase(std::remove_if(items.begin(), items.end(),
                               [](const std::string &item) {
                                   const std::string n = item_name(item);
                                   return n == "WIDTH" || n == "HEIGHT" || n == "BBOX";
                               }),
                items.end());
    items.push_back("WIDTH=" + std::to_string(width));
    items.push_back("HEIGHT=" + std::to_string(height));
    items.push_back(latitude_first ? "BBOX=-90,-180,90,180" : "BBOX=-180,-90,180,90");
    std::string url = base;
    for (size_t i = 0; i < items.size(); i++)
        url += (i == 0 ? "?" : "&") + items[i];
    return url;
}

} // namespace lumara
