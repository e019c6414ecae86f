#include "chain_detector/chains.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "chain_detector/chain_file.h"

namespace bastrel::detector {
namespace {

// The built-in library as read from the text compiled in. A fault in that
// text is a fault of the build, and loading the detector fails with it.
std::vector<ChainDefinition> build_library() {
  ParsedChainFile parsed =
      parse_chain_file(builtin_chain_text(), std::string(BUILTIN_CHAIN_FILE), true);
  if (!parsed.errors.empty()) {
    throw std::runtime_error("the built-in chain library cannot be read: " + parsed.errors.front());
  }
  return std::move(parsed.chains);
}

ChainIndex build_index(const std::vector<ChainDefinition>& chains) {
  ChainIndex index;
  for (const ChainDefinition& c : chains) index.emplace(c.chain_id, &c);
  return index;
}

}  // namespace

const std::vector<ChainDefinition>& chain_library() {
  static const auto* const chains = new std::vector<ChainDefinition>(build_library());
  return *chains;
}

const ChainIndex& chain_index() {
  static const auto* const index = new ChainIndex(build_index(chain_library()));
  return *index;
}

}  // namespace bastrel::detector
