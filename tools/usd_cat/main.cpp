// usd_cat <in.usda> [-o out.usda]: see usd_cat.h.
#include <iostream>
#include <string>
#include <vector>

#include "tools/usd_cat/usd_cat.h"

int main(int argc, char** argv) {
  return tools::usd_cat_main(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
