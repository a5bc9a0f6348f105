#include "../autostart.h"
