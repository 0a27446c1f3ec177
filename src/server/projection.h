// Map projections between geographic coordinates (radians) and normalised
// picture coordinates: u runs 0..1 left to right, v 0..1 top to bottom.
#pragma once

namespace lumara {

enum class Projection { mercator, peters, mollweide, equirectangular };

struct ProjectionInfo {
    Projection id;
    const char *name;
    double max_lat;   // latitude (radians) at the top and bottom edges
    double aspect;    // width / height of the whole map
};

const ProjectionInfo &projection_info(Projection p);

// Forward: returns false when the point lies outside the map.
bool project(Projection p, double lat, double lon, double *u, double *v);
// Inverse: returns false when (u, v) lies outside the mapped area (the
// corners of the Mollweide ellipse).
bool unproject(Projection p, double u, double v, double *lat, double *lon);

// Orthographic view of a sphere seen from a point above (lat0, lon0):
// x to the right, y up, both -1..1 on the disc.
bool ortho_project(double lat0, double lon0, double lat, double lon, double *x, double *y);
bool ortho_unproject(double lat0, double lon0, double x, double y, double *lat, double *lon);

} // namespace lumara
