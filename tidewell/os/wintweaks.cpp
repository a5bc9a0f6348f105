#include "wintweaks.h"
