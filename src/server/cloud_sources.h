// Where cloud maps come from: a ranked list of URLs, tried in order until
// one gives a good map. Free sources have come and gone every few years, so
// a user's own list (`cloud-source` lines) replaces the built-in one whole.
#pragma once

#include <string>
#include <vector>

namespace lumara {

// The size of map asked of sources that draw one to order.
constexpr int kCloudWidth = 4096;
constexpr int kCloudHeight = 2048;

enum class CloudKind {
    picture,  // an equirectangular JPEG or PNG, greyscale or with the cloud in its alpha
    wms,      // a WMS GetMap request; its size and box are filled in
};

struct CloudSource {
    std::string url;
    CloudKind kind;
};

// A URL whose query asks REQUEST=GetMap is a WMS source.
CloudSource cloud_source(const std::string &url);

// The user's URLs when there are any, otherwise the built-in list.
std::vector<CloudSource> cloud_sources(const std::vector<std::string> &user_urls);

// The URL to fetch: a WMS request gets WIDTH, HEIGHT and a whole-world BBOX
// (in the axis order its VERSION and CRS call for), replacing any it had.
std::string cloud_request_url(const CloudSource &source, int width, int height);

} // namespace lumara
