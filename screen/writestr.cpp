// A string through the teletype output.
#include "screen/screen.h"

void Writestr(const char* text, int attr) {
    for (int i = 0; text[i]; ++i) Writechar(static_cast<unsigned char>(text[i]), attr);
}
