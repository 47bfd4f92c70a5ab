// The front-panel picture compiled into the plug-in: a baseline JPEG,
// 1800 x 260 pixels, 3 components.
#pragma once

#include <cstddef>

extern const unsigned char ZVPANEL_JPG[];
extern const std::size_t ZVPANEL_JPG_SIZE;
