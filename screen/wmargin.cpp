// The left margin of Writetext, from its next line start on.
#include "screen/screen.h"

void Wmargin(window_rec* w, int margin) { w->margin = static_cast<std::uint16_t>(margin); }
