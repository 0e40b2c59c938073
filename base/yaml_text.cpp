#include "base/yaml_text.h"
