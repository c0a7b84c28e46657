// Whether the window's web view can draw with a graphics processor at all. Without one, the GL the
// web process would composite with is Mesa's software rasteriser: it costs the process about a
// hundred megabytes (the rasteriser, LLVM for its shaders and its buffers) and draws no faster
// than painting straight into memory, so the window then asks for no acceleration.
#pragma once

#include <string>

namespace kavi::shell {

// True when `dev` (normally "/dev") holds a device a hardware GL driver draws through: a DRM
// render node (dri/renderD*) or NVIDIA's device (nvidia0 and up, for its driver without DRM), and
// `always_software` (the value of LIBGL_ALWAYS_SOFTWARE, or null) does not ask Mesa for software.
bool hardware_gl_possible(const std::string& dev, const char* always_software);

}  // namespace kavi::shell
