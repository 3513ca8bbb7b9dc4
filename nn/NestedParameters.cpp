/*
 * Converts between a tree of named arrays and flat dotted keys. flatten walks the tree depth-first
 * and joins names with dots; unflatten splits each key on dots and creates intermediate nodes as
 * needed.
 */
#include "nn/NestedParameters.h"

namespace vesk::nn {

namespace mx = mlx::core;

namespace {

void flattenInto(const NestedParameters& node, const std::string& path,
                 std::vector<std::pair<std::string, mx::array>>& out) {
    if (node.value) out.emplace_back(path, *node.value);
    // Children come from a std::map, so siblings are emitted in name order, and the path grows by
    // one segment per level.
    for (const auto& [name, child] : node.children) flattenInto(child, path + "." + name, out);
}

void insert(NestedParameters& root, const std::string& key, const mx::array& value) {
    NestedParameters* node = &root;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = key.find('.', start);
        // operator[] creates the child if it is absent; "a.b.c" walks a, then b, then c, and only
        // the last node gets the value.
        node = &node->children[key.substr(start, dot == std::string::npos ? std::string::npos : dot - start)];
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    node->value = value;
}

template <class Map>
NestedParameters unflattenMap(const Map& dotted) {
    NestedParameters root;
    for (const auto& [key, value] : dotted) insert(root, key, value);
    return root;
}

}  // namespace

std::vector<std::pair<std::string, mx::array>> NestedParameters::flatten() const {
    std::vector<std::pair<std::string, mx::array>> out;
    if (value) out.emplace_back("", *value);
    for (const auto& [name, child] : children) flattenInto(child, name, out);
    return out;
}

NestedParameters unflatten(const std::map<std::string, mx::array>& dotted) { return unflattenMap(dotted); }

NestedParameters unflatten(const std::unordered_map<std::string, mx::array>& dotted) { return unflattenMap(dotted); }

}  // namespace vesk::nn
