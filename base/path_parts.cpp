#include "base/path_parts.h"
