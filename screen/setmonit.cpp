// The cell array that the screen routines may reach directly, and the switch
// of background-only attributes.
#include "screen/screen.h"

unsigned char* monitor = nullptr;
int LE_flag = 0;

void Setmonitor(void* cells) { monitor = static_cast<unsigned char*>(cells); }

void Le_patch(int on) { LE_flag = on; }
