#include "../services.h"
