#pragma once

#include <utility>
#include <vector>

#include <mlx/mlx.h>

namespace vesk {

// One piece of a waveform to transcribe on its own: mono samples and the start in seconds from the input's start.
using AudioChunk = std::pair<mlx::core::array, float>;

// Cuts a waveform ([n] or [n, channels], mixed down to mono) into chunks of about chunkDuration seconds, each cut
// placed at the centre of the quietest minWindowMs window within searchExpandSec of the nominal boundary. Chunks
// follow each other without gap or overlap; a chunk shorter than minChunkDuration is padded with zeros at its end.
// Audio that fits into one chunk is returned whole and is not read on the host. Callers keep sampleRate > 0 and
// the derived sample counts finite.
std::vector<AudioChunk> splitAudioIntoChunks(const mlx::core::array& audio, int sampleRate, float chunkDuration,
                                             float minChunkDuration, float searchExpandSec, float minWindowMs);

}  // namespace vesk
