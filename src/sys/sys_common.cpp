// Nothing shared yet between the platform implementations beyond the interface;
// this file keeps the library non-empty while a platform file is missing.
#include "sys/sys.h"
