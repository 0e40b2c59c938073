// twin_model <vehicle.usda> [--write Cd Cl CmPitch] [--diff competitor_name]
#include <iostream>
#include <string>
#include <vector>

#include "core/twin_model/twin_model.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return core::twin_model::twin_model_main(args, std::cout, std::cerr);
}
