#include "shop/version.h"
