// A tone of a given length.
#include "system/system.h"

void Beep(int frequency, int ticks) {
    Sound(static_cast<unsigned>(frequency));
    Delay(static_cast<unsigned>(ticks));
    Nosound();
}
