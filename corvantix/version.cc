#include "corvantix/version.h"
