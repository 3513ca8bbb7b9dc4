#pragma once
// mlxcpu: a CPU implementation of the part of the mlx 0.31.1 C++ API the models use. Apart from implementation
// details in namespace detail and the one slice_update overload named below, the headers declare only what real
// mlx declares, with the same signatures, so code that builds here builds against mlx; it must still be written
// for mlx's semantics (evaluate before reading data<T>(), expect float32 accumulation). Where this layer differs
// from mlx, it does so on purpose:
//  - Evaluation runs on the calling thread: async_eval finishes before it returns, streams are accepted and
//    ignored, and only the CPU exists (Device::gpu can be named but is unavailable). strides(), flags() and
//    offset() of an unevaluated array evaluate it (mlx leaves them meaningless), and data() of one throws.
//  - float32 (and half-precision) reductions accumulate in double, in an order that depends only on the shape:
//    sums do not drift with length and the mean of equal values is exact. mlx accumulates float32 in float32.
//  - Indices are checked: take, take_along_axis and put_along_axis throw std::out_of_range for an index outside
//    the axis (mlx does not check), and as_strided throws for a view reaching outside its input.
//  - load_safetensors reads and validates the whole file at once: a header or tensor offsets beyond the file,
//    overlaps or sizes that do not match throw std::runtime_error naming the file. mlx reads lazily on a
//    background thread, so a cut-short file loads.
//  - In scaled_dot_product_attention a query row that sees no key (causal mask with more queries than keys, or
//    an all-false mask) gives zeros; mlx gives the plain average of the values.
//  - float16_t and bfloat16_t compute through float (each converts implicitly); mlx's x86 structs also define
//    operators returning the 16-bit type, so `auto` results of such expressions differ in type.
//  - slice_update has an overload for a source handed over with std::move (it binds to mlx's const& signature
//    there). Evaluation writes any source in place when nothing else holds it and its view covers its whole
//    buffer contiguously, as mlx does when it donates the buffer.
//  - Memory statistics and the buffer cache are this layer's own (see mlx/memory.h).
//  - Integer division (floor_divide, remainder, divmod) by zero gives 0, and the lowest value divided by -1
//    wraps around, where mlx's processor traps and ends the process; a zero slice stride, which crashes mlx, is
//    rejected, and so are erf and erfinv of complex values, which mlx builds and whose evaluation aborts it.
//    An integer power with a negative exponent gives 0; mlx's never returns.
//  - Transcendental functions come from the C library, so their last bits can differ from mlx's own, whose exp
//    also gives 0 for results below float's normal range (exp(-100) is 3.8e-44 here).
// Not yet aligned (faults to fix, not choices): errors name their ops as mlx's do but often in other words.

#include "mlx/array.h"
#include "mlx/device.h"
#include "mlx/dtype.h"
#include "mlx/fast.h"
#include "mlx/fft.h"
#include "mlx/io.h"
#include "mlx/memory.h"
#include "mlx/ops.h"
#include "mlx/random.h"
#include "mlx/stream.h"
#include "mlx/transforms.h"
#include "mlx/utils.h"
#include "mlx/version.h"
