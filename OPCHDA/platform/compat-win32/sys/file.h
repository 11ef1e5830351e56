/* flock on Windows: see qrk_posix_win32.h. */
#include "../qrk_posix_win32.h"
