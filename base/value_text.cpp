#include "base/value_text.h"
