#include "projection.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace lumara;

static constexpr double kPi = 3.14159265358979323846;
static const Projection kAll[] = {Projection::mercator, Projection::peters, Projection::mollweide,
                                  Projection::equirectangular};
// Round trips must agree to this fraction of a pixel on a 1600 px map.
static const double kPixelShare = 1e-4 / 1600;

TEST(Projection, InverseUndoesForwardOnAGrid)
{
    for (Projection p : kAll) {
        const ProjectionInfo &info = projection_info(p);
        for (double lat = -info.max_lat; lat <= info.max_lat + 1e-12; lat += info.max_lat / 37) {
            for (double lon = -kPi; lon <= kPi + 1e-12; lon += kPi / 41) {
                double u, v, lat2, lon2;
                ASSERT_TRUE(project(p, lat, lon, &u, &v)) << info.name << " " << lat << " " << lon;
                ASSERT_TRUE(unproject(p, u, v, &lat2, &lon2)) << info.name;
                double u2, v2;
                project(p, lat2, lon2, &u2, &v2);
                EXPECT_NEAR(u2, u, kPixelShare) << info.name << " lat " << lat << " lon " << lon;
                EXPECT_NEAR(v2, v, kPixelShare) << info.name << " lat " << lat << " lon " << lon;
                EXPECT_NEAR(lat2, lat, 1e-9) << info.name;
                // At the poles of the ellipse every longitude is one point.
                if (std::fabs(std::fabs(lat) - kPi / 2) > 1e-6) {
                    EXPECT_NEAR(lon2, lon, 1e-9) << info.name << " lat " << lat;
                }
            }
        }
    }
}

TEST(Projection, ForwardUndoesInverseOnAPixelGrid)
{
    for (Projection p : kAll) {
        for (int y = 0; y < 100; y++) {
            for (int x = 0; x < 200; x++) {
                double u = (x + 0.5) / 200, v = (y + 0.5) / 100, lat, lon, u2, v2;
                if (!unproject(p, u, v, &lat, &lon))
                    continue;
                project(p, lat, lon, &u2, &v2);
                EXPECT_NEAR(u2, u, kPixelShare) << projection_info(p).name;
                EXPECT_NEAR(v2, v, kPixelShare) << projection_info(p).name;
            }
        }
    }
}

TEST(Projection, KnownPoints)
{
    struct Case {
        Projection p;
        double lat_deg, lon_deg, u, v;
    } cases[] = {
        // The equator meets the prime meridian in the middle of every map.
        {Projection::mercator, 0, 0, 0.5, 0.5},
        {Projection::peters, 0, 0, 0.5, 0.5},
        {Projection::mollweide, 0, 0, 0.5, 0.5},
        {Projection::equirectangular, 0, 0, 0.5, 0.5},
        // The equator runs along the middle row, the date line on the edges.
        {Projection::mercator, 0, -180, 0, 0.5},
        {Projection::peters, 0, 180, 1, 0.5},
        {Projection::mollweide, 0, -180, 0, 0.5},
        {Projection::mollweide, 0, 90, 0.75, 0.5},
        // Corners and poles.
        {Projection::equirectangular, 90, -180, 0, 0},
        {Projection::equirectangular, -90, 180, 1, 1},
        {Projection::peters, 90, -180, 0, 0},
        {Projection::peters, -90, 180, 1, 1},
        {Projection::mollweide, 90, 0, 0.5, 0},
        {Projection::mollweide, -90, 0, 0.5, 1},
        {Projection::mercator, 79.171335, 180, 1, 0},
        {Projection::mercator, -79.171335, -180, 0, 1},
        // Peters: equal area, sin(lat) linear in height; 30 degrees is a
        // quarter of the way from the equator to the top.
        {Projection::peters, 30, 0, 0.5, 0.25},
        // Mercator: ln tan(45 + 30/2) = 0.5493 of 0.75 pi.
        {Projection::mercator, 30, 0, 0.5, 0.5 - 0.549306 / (0.75 * kPi) / 2},
    };
    for (const Case &c : cases) {
        double u, v;
        project(c.p, c.lat_deg * kPi / 180, c.lon_deg * kPi / 180, &u, &v);
        EXPECT_NEAR(u, c.u, 1e-5) << projection_info(c.p).name << " " << c.lat_deg << "," << c.lon_deg;
        EXPECT_NEAR(v, c.v, 1e-5) << projection_info(c.p).name << " " << c.lat_deg << "," << c.lon_deg;
    }
    double lat, lon;
    EXPECT_FALSE(unproject(Projection::mollweide, 0.02, 0.02, &lat, &lon)) << "corner outside the ellipse";
    EXPECT_TRUE(unproject(Projection::mollweide, 0.5, 0.02, &lat, &lon));
    // Gall-Peters in its true aspect is pi/2 times as wide as high.
    EXPECT_NEAR(projection_info(Projection::peters).aspect, kPi / 2, 1e-12);
}

TEST(Projection, OrthographicRoundTripAndCentre)
{
    const double lat0 = 15 * kPi / 180, lon0 = -60 * kPi / 180;
    double x, y, lat, lon;
    ASSERT_TRUE(ortho_project(lat0, lon0, lat0, lon0, &x, &y));
    EXPECT_NEAR(x, 0, 1e-12);
    EXPECT_NEAR(y, 0, 1e-12);
    // The north pole shows above the centre at cos(lat0) of the radius.
    ASSERT_TRUE(ortho_project(lat0, lon0, kPi / 2, 0, &x, &y));
    EXPECT_NEAR(x, 0, 1e-12);
    EXPECT_NEAR(y, std::cos(lat0), 1e-12);
    for (double gx = -0.99; gx < 1; gx += 0.0625) {
        for (double gy = -0.99; gy < 1; gy += 0.0625) {
            if (!ortho_unproject(lat0, lon0, gx, gy, &lat, &lon))
                continue;
            ASSERT_TRUE(ortho_project(lat0, lon0, lat, lon, &x, &y));
            EXPECT_NEAR(x, gx, 1e-9);
            EXPECT_NEAR(y, gy, 1e-9);
        }
    }
    EXPECT_FALSE(ortho_unproject(lat0, lon0, 0.8, 0.8, &lat, &lon));
}
