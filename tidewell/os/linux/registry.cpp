#include "../registry.h"
