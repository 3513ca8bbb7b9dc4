#pragma once

#include <cstddef>
#include <memory>
#include <stdexcept>
#include <string>

#include "nn/Module.h"

namespace vesk::nn {

// A list of layers; its children are named by their index, "0", "1", ...
class ModuleList : public Module {
public:
    template <class M>
    std::shared_ptr<M> push_back(std::shared_ptr<M> layer) {
        return registerModule(std::to_string(size()), std::move(layer));
    }

    std::size_t size() const { return children().size(); }
    bool empty() const { return children().empty(); }

    // std::out_of_range past the end; std::invalid_argument when the layer is not an M.
    template <class M = Module>
    std::shared_ptr<M> at(std::size_t index) const {
        auto typed = std::dynamic_pointer_cast<M>(layerAt(index));
        if (!typed) throw std::invalid_argument("layer " + std::to_string(index) + " of the list has another type");
        return typed;
    }

private:
    std::shared_ptr<Module> layerAt(std::size_t index) const;
};

}  // namespace vesk::nn
