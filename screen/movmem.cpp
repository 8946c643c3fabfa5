// Byte move for areas that may overlap.
#include "screen/screen.h"

#include <cstdint>

// When the destination lies above the source, a forward copy would overwrite
// source bytes before they are read, so the copy then runs from the last byte
// down. Far pointers are flat addresses here, so comparing the addresses is
// comparing the offsets within the one segment the two areas share.
void Movmem(const void* source, void* destination, unsigned count) {
    auto src = static_cast<const unsigned char*>(source);
    auto dst = static_cast<unsigned char*>(destination);
    if (reinterpret_cast<std::uintptr_t>(dst) > reinterpret_cast<std::uintptr_t>(src)) {
        while (count > 0) {
            --count;
            dst[count] = src[count];
        }
    } else {
        for (unsigned i = 0; i < count; ++i) dst[i] = src[i];
    }
}
