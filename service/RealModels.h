#pragma once

#include "service/VeskTranscriberMain.h"

namespace vesk {

// Loaders for the Cohere Transcribe recognizer and the ECAPA-TDNN language identifier.
ModelFactories realModelFactories();

}  // namespace vesk
