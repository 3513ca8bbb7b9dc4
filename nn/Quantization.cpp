/*
 * Quantises modules in place. quantize walks the leaf layers and lets each quantisable one repack
 * itself; quantizeWeightParameter does the packing.
 */
#include "nn/Quantization.h"

namespace vesk::nn {

void quantize(Module& root, const QuantizationFilter& filter) {
    for (const auto& [path, layer] : root.leafModules()) {
        if (!layer->isQuantizable()) continue;
        if (auto quant = filter(path, *layer)) layer->quantizeInPlace(*quant);
    }
}

bool quantizeWeightParameter(Module& layer, const QuantizationSpec& quant) {
    const mx::array& weight = layer.parameter("weight");
    // Every check comes before any registration, so a refused layer keeps its weight: K = 1000
    // with group 64 is refused, while 1024 gives 16 groups per row.
    if (weight.ndim() < 2 || quant.groupSize <= 0 || weight.shape(-1) % quant.groupSize != 0) return false;
    auto packed = mx::quantize(weight, quant.groupSize, quant.bits, quant.mode);
    layer.registerParameter("weight", packed[0]);
    layer.registerParameter("scales", packed[1]);
    if (packed.size() > 2) layer.registerParameter("biases", packed[2]);
    return true;
}

std::optional<mx::array> quantizationBiases(const Module& layer) {
    if (!layer.hasParameter("biases")) return std::nullopt;
    return layer.parameter("biases");
}

}  // namespace vesk::nn
