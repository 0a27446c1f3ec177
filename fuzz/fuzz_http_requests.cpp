// The HTTP request reader fed the same bytes whole, byte by byte and in
// pieces of random lengths: it must take the same requests and refuse the
// same way each time, and nothing may trip the sanitizers.
#include "request.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Pieces of 1 to 64 bytes, their lengths drawn from a generator seeded by
// the input itself, so that a reported input cuts the same way again.
std::vector<std::string> random_pieces(const std::string &bytes)
{
    uint32_t seed = 2166136261u;
    for (unsigned char ch : bytes)
        seed = (seed ^ ch) * 16777619u;
    std::vector<std::string> pieces;
    for (size_t at = 0; at < bytes.size();) {
        seed = seed * 1103515245u + 12345u;
        size_t n = 1 + (seed >> 16) % 64;
        pieces.push_back(bytes.substr(at, n));
        at += n;
    }
    return pieces;
}

void report(const char *how, const std::vector<std::string> &whole, const std::vector<std::string> &other)
{
    std::fprintf(stderr, "taken whole and %s differ:\n", how);
    for (size_t i = 0; i < whole.size() || i < other.size(); i++)
        std::fprintf(stderr, "  %-50s | %s\n", i < whole.size() ? whole[i].c_str() : "-",
                     i < other.size() ? other[i].c_str() : "-");
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    const std::vector<std::string> whole = lumara::http_read_requests({bytes});
    std::vector<std::string> single;
    for (char ch : bytes)
        single.emplace_back(1, ch);
    std::vector<std::string> taken = lumara::http_read_requests(single);
    if (taken != whole)
        report("byte by byte", whole, taken);
    taken = lumara::http_read_requests(random_pieces(bytes));
    if (taken != whole)
        report("in random pieces", whole, taken);
    return 0;
}
