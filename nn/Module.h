#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <mlx/mlx.h>

#include "nn/NestedParameters.h"
#include "nn/UpdateError.h"

namespace vesk::nn {

namespace mx = mlx::core;

struct QuantizationSpec;

// A node of a layer tree: named parameters and named child layers, both kept in registration order.
// Parameter keys are the dotted paths of names from the node asked ("layers.0.conv.weight").
// A new layer is in training mode.
class Module {
public:
    Module() = default;
    virtual ~Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Registering an existing name replaces its value in place. Names may not contain '.', and a name is either a
    // parameter or a child, never both (std::invalid_argument).
    void registerParameter(const std::string& name, mx::array value);
    void removeParameter(const std::string& name);
    bool hasParameter(const std::string& name) const;
    // std::out_of_range for a name that is not registered. The reference stays valid until the next parameter of
    // this layer is registered or removed.
    mx::array& parameter(const std::string& name);
    const mx::array& parameter(const std::string& name) const;
    const std::vector<std::pair<std::string, mx::array>>& ownParameters() const { return parameters_; }

    template <class M>
    std::shared_ptr<M> registerModule(const std::string& name, std::shared_ptr<M> child) {
        static_assert(std::is_base_of_v<Module, M>, "children must be layers");
        addChild(name, child);
        return child;
    }
    const std::vector<std::pair<std::string, std::shared_ptr<Module>>>& children() const { return children_; }
    // nullptr when there is no child of that name.
    std::shared_ptr<Module> child(const std::string& name) const;

    // All parameters of the subtree, this node's own first, then each child's in registration order.
    std::vector<std::pair<std::string, mx::array>> parameters() const;
    // Every descendant without children of its own, with its dotted path, depth first in registration order.
    // The node asked is never part of the result.
    std::vector<std::pair<std::string, std::shared_ptr<Module>>> leafModules() const;

    // Installs every array at the parameter of the same path after checking the whole map against the tree:
    // missing, unexpected and mis-shaped entries throw UpdateError and leave every parameter unchanged.
    // Element types are not compared or converted.
    void update(const NestedParameters& parameters);
    void update(const std::map<std::string, mx::array>& dotted);

    // Sets the mode of this node and its whole subtree.
    void train(bool on);
    bool training() const { return training_; }

    // Layers that can switch to group-wise quantised weights override these (see nn/Quantization.h).
    virtual bool isQuantizable() const { return false; }
    virtual bool quantizeInPlace(const QuantizationSpec& quant);

private:
    void addChild(const std::string& name, std::shared_ptr<Module> child);
    void collectSlots(const std::string& prefix, std::vector<std::pair<std::string, mx::array*>>& out);
    void collectLeaves(const std::string& prefix,
                       std::vector<std::pair<std::string, std::shared_ptr<Module>>>& out) const;

    std::vector<std::pair<std::string, mx::array>> parameters_;
    std::vector<std::pair<std::string, std::shared_ptr<Module>>> children_;
    bool training_ = true;
};

}  // namespace vesk::nn

#include "nn/ModuleList.h"
