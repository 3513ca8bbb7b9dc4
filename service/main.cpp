/*
 * Starts the worker with the real model loaders; it never returns.
 */
#include "service/RealModels.h"
#include "service/VeskTranscriberMain.h"

int main(int argc, char** argv) { vesk::VeskTranscriberMain::main(argc, argv, vesk::realModelFactories()); }
