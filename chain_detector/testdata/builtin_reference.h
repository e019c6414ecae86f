#pragma once
// The built-in chain library as written in C++, for the exactness test of
// chains/builtin.yaml.

#include <vector>

#include "chain_detector/config.h"

namespace bastrel::detector::testdata {

std::vector<ChainDefinition> reference_library();

}  // namespace bastrel::detector::testdata
