#include "base/json_text.h"
