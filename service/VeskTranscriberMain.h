#pragma once

#include "service/LanguageIdentifier.h"
#include "service/SpeechRecognizer.h"

namespace vesk {

// How the worker gets its models; the shipped executable passes the real loaders, test workers their own.
struct ModelFactories {
    RecognizerLoader loadRecognizer;
    IdentifierLoader loadIdentifier;
};

// The whole life of the worker process: command line, loading, the frame loop and every stop path. Never
// returns; each path ends the process with its exit code.
class VeskTranscriberMain {
public:
    [[noreturn]] static void main(int argc, char** argv, const ModelFactories& factories);
};

}  // namespace vesk
