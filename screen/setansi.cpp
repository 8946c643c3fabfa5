// Switching the console path on (with a virtual screen) and off.
#include "screen/screen.h"

unsigned char* ascrnbuf_ = nullptr;

int Setansi(int on) {
    if (on) {
        auto screen = static_cast<unsigned char*>(farmalloc(4000));
        if (!screen) return 0;
        if (ascrnbuf_) farfree(ascrnbuf_);   // switched on twice: the new one replaces it
        ascrnbuf_ = screen;
        Setmonitor(ascrnbuf_);
        ansiflag = 1;
        Cls();
        return 1;
    }
    if (ansiflag && ascrnbuf_) {
        farfree(ascrnbuf_);
        ascrnbuf_ = nullptr;
    }
    Setmonitor(nullptr);
    ansiflag = 0;
    return 1;
}
