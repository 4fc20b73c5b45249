#pragma once

namespace vel::shell {

// Mirrors the desktop's light or dark preference into the window, now and on every change.
void follow_desktop_color_scheme();

}  // namespace vel::shell
