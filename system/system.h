// Keyboard input and key names, the speaker, BIOS tick timing, the memory
// size and file attributes.
#pragma once

#include "platform/platform.h"

#include <cstdint>

// ---------------------------------------------------------------------------
// Keys (getkey, cgetkey, lgetkey, keytostr)
//
// One-byte key codes (Getkey, Iskey): an ordinary key gives its character,
// an extended key the code of its scan code in the key list (F1-F10 210-219,
// Home 200, End 201, PgUp 202, PgDn 203, Ctrl+Home 204, Ctrl+End 205, Ins 206,
// Del 207, Ctrl+Right 208, Ctrl+Left 209, Right 28, Left 29, Up 30, Down 31,
// Alt+A-Z 220-245, Shift+Tab 246), or 0 when it is not in the list.
// Scan-based key codes (cgetkey): the character, or 256 + scan code.
// Long key codes (lgetkey): the character, or the shift flags in the high
// word and 256 + scan code in the low word.

extern unsigned char unget_bufr_;        // a pushed-back key code; 0 empty
extern const char* const f_key[10];      // "F1" ... "F10"
extern const char alttable[35];          // letters of scan codes 10h-32h, 0 for none

int Getkey();                  // waits
int Iskey();                   // a waiting key, or 0; never waits
void Ungetkey(int key);
int cgetkey();                 // waits
std::uint32_t lgetkey();       // waits
// Names a long key code ("CTRL+ALT+F10" at the longest: 13 bytes with the
// terminator) in `buffer` and returns it.
char* keytostr(std::uint32_t key, char* buffer);

// ---------------------------------------------------------------------------
// Sound, timing and system queries (sound, nosound, delay, getticks, beep,
// memsize, setfa)

// Starts a tone on the speaker. The timer divisor must fit in 16 bits, so a
// frequency below 19 Hz (0 included) is refused: the speaker stays as it was.
void Sound(unsigned frequency);
void Nosound();
void Delay(unsigned ticks);    // busy wait of `ticks` BIOS timer ticks
std::int32_t Getticks();       // ticks since midnight, rising across one midnight
void Beep(int frequency, int ticks);
int mem_size();                // conventional memory in KB (INT 12h)
int setfa(int attribute, const char* path);   // 0 done, 1 failed
