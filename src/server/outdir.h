// Writing a frame set as files under a directory, for any web server to
// serve. Each file is replaced atomically.
#pragma once

#include "frames.h"

#include <string>

namespace lumara {

// Writes every picture it can; on failure *error names the first file that
// failed and why, and how many failed.
bool write_frame_files(const std::string &dir, const FrameSet &frames, std::string *error);

} // namespace lumara
