/*
 * Returns the child at position index, throwing std::out_of_range naming the index and the list
 * size when past the end.
 */
#include "nn/ModuleList.h"

namespace vesk::nn {

std::shared_ptr<Module> ModuleList::layerAt(std::size_t index) const {
    if (index >= size()) {
        throw std::out_of_range("layer index " + std::to_string(index) + " out of range for a list of " +
                                std::to_string(size()));
    }
    return children()[index].second;
}

}  // namespace vesk::nn
