// The texel blending kernels: the fast forms give the plain forms' bytes
// for every weight and for the extreme texels, and read nothing past the
// texels they are given (the bytes are put against a page nobody may read).
#include "texel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

using namespace lumara;

namespace {

// n bytes ending where an unreadable page begins.
class GuardedBytes {
public:
    explicit GuardedBytes(size_t n) : n_(n)
    {
        page_ = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        base_ = mmap(nullptr, 2 * page_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base_ == MAP_FAILED)
            base_ = nullptr;
        else
            mprotect(static_cast<char *>(base_) + page_, page_, PROT_NONE);
    }
    ~GuardedBytes()
    {
        if (base_)
            munmap(base_, 2 * page_);
    }
    bool ok() const { return base_ != nullptr; }
    uint8_t *data() const { return static_cast<uint8_t *>(base_) + page_ - n_; }

private:
    size_t n_;
    size_t page_ = 0;
    void *base_ = nullptr;
};

// Texel values worth trying: the ends, their neighbours, and random ones.
std::vector<uint8_t> texel_bytes(std::mt19937 &rng, size_t n)
{
    static const uint8_t edges[] = {0, 1, 127, 128, 254, 255};
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; i++)
        v[i] = rng() % 3 == 0 ? edges[rng() % 6] : static_cast<uint8_t>(rng());
    return v;
}

} // namespace

TEST(Texels, LerpMatchesThePlainFormForEveryWeight)
{
    std::mt19937 rng(7);
    for (uint32_t w = 0; w <= 256; w++)
        for (int trial = 0; trial < 64; trial++) {
            const auto a = texel_bytes(rng, 6), b = texel_bytes(rng, 6);
            uint8_t want_a[3], want_b[3], got[3], got_a[3], got_b[3];
            lerp_texels_plain(a.data(), w, want_a);
            lerp_texels_plain(b.data(), w, want_b);
            lerp_texels(a.data(), w, got);
            lerp_texels2(a.data(), b.data(), w, got_a, got_b);
            for (int c = 0; c < 3; c++) {
                ASSERT_EQ(got[c], want_a[c]) << "weight " << w << " channel " << c;
                ASSERT_EQ(got_a[c], want_a[c]) << "weight " << w << " channel " << c;
                ASSERT_EQ(got_b[c], want_b[c]) << "weight " << w << " channel " << c;
            }
        }
}

TEST(Texels, BilinearMatchesThePlainFormForEveryWeight)
{
    std::mt19937 rng(11);
    // All white at every pair of weights is where the sums are largest.
    const std::vector<uint8_t> white(6, 255);
    for (uint32_t wx = 0; wx <= 256; wx++)
        for (uint32_t wy = 0; wy <= 256; wy++) {
            const bool random = (wx * 257 + wy) % 5 != 0;
            const auto a = random ? texel_bytes(rng, 6) : white, c = random ? texel_bytes(rng, 6) : white;
            uint8_t want[3], got[3];
            bilinear_texels_plain(a.data(), c.data(), wx, wy, want);
            bilinear_texels(a.data(), c.data(), wx, wy, got);
            for (int ch = 0; ch < 3; ch++)
                ASSERT_EQ(got[ch], want[ch]) << "weights " << wx << "," << wy << " channel " << ch;
        }
}

TEST(Texels, StretchMeansMatchThePlainForm)
{
    // A row and its running sums, as a Mollweide row is shrunk: stretches
    // of 1 to 9 texels starting anywhere within a texel.
    std::mt19937 rng(3);
    const int n = 400;
    const auto row = texel_bytes(rng, 3 * (n + 2));
    std::vector<uint32_t> pre(3 * (n + 3), 0);
    for (size_t i = 0; i < row.size(); i++)
        pre[i + 3] = pre[i] + row[i];
    std::uniform_real_distribution<float> start(0.0f, n - 10.0f), length(1.0f, 9.0f);
    for (int trial = 0; trial < 20000; trial++) {
        const float ua = start(rng), ub = ua + length(rng), inv = 1.0f / (ub - ua);
        float pa[4], pb[4], fa[4], fb[4];
        running_sum_plain(pre.data(), row.data(), ua, pa);
        running_sum_plain(pre.data(), row.data(), ub, pb);
        running_sum(pre.data(), row.data(), ua, fa);
        running_sum(pre.data(), row.data(), ub, fb);
        uint8_t want[3], got[3];
        stretch_mean_plain(pa, pb, inv, want);
        stretch_mean(fa, fb, inv, got);
        for (int c = 0; c < 3; c++) {
            ASSERT_EQ(fa[c], pa[c]) << "at " << ua;
            ASSERT_EQ(got[c], want[c]) << "from " << ua << " to " << ub;
        }
    }
    // A flat row averages to itself over any stretch.
    std::vector<uint8_t> flat(3 * 20);
    for (size_t i = 0; i < flat.size(); i++)
        flat[i] = static_cast<uint8_t>(i % 3 == 0 ? 255 : i % 3 == 1 ? 0 : 77);
    std::vector<uint32_t> flat_pre(flat.size() + 3, 0);
    for (size_t i = 0; i < flat.size(); i++)
        flat_pre[i + 3] = flat_pre[i] + flat[i];
    float sa[4], sb[4];
    running_sum(flat_pre.data(), flat.data(), 2.3f, sa);
    running_sum(flat_pre.data(), flat.data(), 7.9f, sb);
    uint8_t mean[3];
    stretch_mean(sa, sb, 1.0f / 5.6f, mean);
    EXPECT_EQ(mean[0], 255);
    EXPECT_EQ(mean[1], 0);
    EXPECT_EQ(mean[2], 77);
}

TEST(Texels, ReadNothingPastTheTexelsGiven)
{
    // Two texels end exactly at the guard page: a kernel that read a byte
    // more would stop the test with a fault.
    GuardedBytes a(6), c(6);
    ASSERT_TRUE(a.ok() && c.ok());
    const uint8_t ta[6] = {10, 20, 30, 40, 50, 60}, tc[6] = {200, 210, 220, 230, 240, 250};
    std::memcpy(a.data(), ta, 6);
    std::memcpy(c.data(), tc, 6);
    uint8_t d[3], d2[3];
    lerp_texels(a.data(), 128, d);
    EXPECT_EQ(d[0], 25);
    EXPECT_EQ(d[2], 45);
    lerp_texels2(a.data(), c.data(), 256, d, d2);
    EXPECT_EQ(d[1], 50);
    EXPECT_EQ(d2[1], 240);
    bilinear_texels(a.data(), c.data(), 0, 256, d);
    EXPECT_EQ(d[0], 200);
    EXPECT_EQ(d[2], 220);
}
