// Tervane as a user calls it: Open, Configure, ReadBufferTimed for bulk,
// WriteBuffer for sending, ReadLine for lines.
#include "TervanePort.h"

int main(int argc, char** argv) { return tervane::bench::SubjectMain<tervane::bench::TervanePort>(argc, argv); }
