// The record of the last critical error. The INT 24h handler that fills it
// joins this module.
#include "disk/disk.h"

unsigned char crit_error_low = 0xFF;
