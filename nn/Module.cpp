/*
 * Stores parameters and child layers in vectors of name/value pairs and finds them by linear scan,
 * so lookups cost time linear in the number of entries and registration order is kept. Walks of
 * the tree build dotted keys by passing down a prefix that ends in '.'. update() gathers raw
 * pointers to every parameter slot in the subtree, validates the given map against them, and only
 * then writes. Those pointers are valid only while no parameter or child list changes.
 */
#include "nn/Module.h"

#include <algorithm>
#include <set>
#include <stdexcept>

namespace vesk::nn {

namespace {

void checkName(const std::string& name) {
    // '.' separates path segments, so a name containing it would make dotted keys ambiguous.
    if (name.empty() || name.find('.') != std::string::npos) {
        throw std::invalid_argument("layer tree name \"" + name + "\" must be non-empty and contain no '.'");
    }
}

std::vector<int> shapeOf(const mx::array& a) { return std::vector<int>(a.shape().begin(), a.shape().end()); }

}  // namespace

void Module::registerParameter(const std::string& name, mx::array value) {
    checkName(name);
    // Checking the child list first keeps every name unique across parameters and children. A
    // re-registered parameter keeps its original position.
    if (child(name)) throw std::invalid_argument("\"" + name + "\" is already a child layer");
    for (auto& [existing, array] : parameters_) {
        if (existing == name) {
            array = std::move(value);
            return;
        }
    }
    parameters_.emplace_back(name, std::move(value));
}

void Module::removeParameter(const std::string& name) {
    // Removing a name that is not registered does nothing.
    std::erase_if(parameters_, [&](const auto& entry) { return entry.first == name; });
}

bool Module::hasParameter(const std::string& name) const {
    return std::any_of(parameters_.begin(), parameters_.end(), [&](const auto& entry) { return entry.first == name; });
}

mx::array& Module::parameter(const std::string& name) {
    for (auto& [existing, array] : parameters_) {
        if (existing == name) return array;
    }
    throw std::out_of_range("no parameter \"" + name + "\" in this layer");
}

const mx::array& Module::parameter(const std::string& name) const {
    // Both overloads share one lookup, and the non-const lookup does not modify anything.
    return const_cast<Module*>(this)->parameter(name);
}

std::shared_ptr<Module> Module::child(const std::string& name) const {
    for (const auto& [existing, layer] : children_) {
        if (existing == name) return layer;
    }
    return nullptr;
}

void Module::addChild(const std::string& name, std::shared_ptr<Module> layer) {
    checkName(name);
    if (!layer) throw std::invalid_argument("child layer \"" + name + "\" is null");
    if (hasParameter(name)) throw std::invalid_argument("\"" + name + "\" is already a parameter");
    for (auto& [existing, current] : children_) {
        if (existing == name) {
            current = std::move(layer);
            return;
        }
    }
    children_.emplace_back(name, std::move(layer));
}

std::vector<std::pair<std::string, mx::array>> Module::parameters() const {
    std::vector<std::pair<std::string, mx::array*>> slots;
    // collectSlots hands out non-const pointers, hence the cast; they are only read here, and the
    // arrays are copied out.
    const_cast<Module*>(this)->collectSlots("", slots);
    std::vector<std::pair<std::string, mx::array>> out;
    out.reserve(slots.size());
    for (const auto& [key, slot] : slots) out.emplace_back(key, *slot);
    return out;
}

void Module::collectSlots(const std::string& prefix, std::vector<std::pair<std::string, mx::array*>>& out) {
    for (auto& [name, array] : parameters_) out.emplace_back(prefix + name, &array);
    // A child named "conv" contributes keys such as "conv.weight", and its own children extend the
    // prefix further.
    for (auto& [name, layer] : children_) layer->collectSlots(prefix + name + ".", out);
}

std::vector<std::pair<std::string, std::shared_ptr<Module>>> Module::leafModules() const {
    std::vector<std::pair<std::string, std::shared_ptr<Module>>> out;
    collectLeaves("", out);
    return out;
}

void Module::collectLeaves(const std::string& prefix,
                           std::vector<std::pair<std::string, std::shared_ptr<Module>>>& out) const {
    for (const auto& [name, layer] : children_) {
        // Children that have children are descended into rather than listed, so only childless
        // layers appear.
        if (layer->children_.empty()) {
            out.emplace_back(prefix + name, layer);
        } else {
            layer->collectLeaves(prefix + name + ".", out);
        }
    }
}

void Module::update(const NestedParameters& given) {
    std::vector<std::pair<std::string, mx::array*>> slots;
    collectSlots("", slots);
    std::map<std::string, mx::array> provided;
    // insert_or_assign keeps the last array when a dotted key occurs twice.
    for (auto& [key, array] : given.flatten()) provided.insert_or_assign(key, array);

    std::vector<std::string> missing;
    std::vector<ShapeMismatch> mismatched;
    std::set<std::string> known;
    for (const auto& [key, slot] : slots) {
        known.insert(key);
        auto it = provided.find(key);
        if (it == provided.end()) {
            missing.push_back(key);
        } else if (it->second.shape() != slot->shape()) {
            mismatched.push_back({key, shapeOf(*slot), shapeOf(it->second)});
        }
    }
    std::vector<std::string> unexpected;
    for (const auto& [key, array] : provided) {
        if (!known.count(key)) unexpected.push_back(key);
    }
    // missing is sorted here, unexpected is already in key order from the std::map, and mismatched
    // follows slot order.
    std::sort(missing.begin(), missing.end());
    // Every check finishes before this throw, so a failed update writes nothing.
    if (!missing.empty() || !unexpected.empty() || !mismatched.empty()) {
        throw UpdateError(std::move(missing), std::move(unexpected), std::move(mismatched));
    }
    // Every slot key was found above, so at() cannot throw. The installed array keeps its own
    // dtype.
    for (auto& [key, slot] : slots) *slot = provided.at(key);
}

void Module::update(const std::map<std::string, mx::array>& dotted) { update(unflatten(dotted)); }

void Module::train(bool on) {
    training_ = on;
    for (auto& [name, layer] : children_) layer->train(on);
}

// The base layer has no quantized form.
bool Module::quantizeInPlace(const QuantizationSpec&) { return false; }

}  // namespace vesk::nn
