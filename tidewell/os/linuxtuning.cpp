#include "linuxtuning.h"
