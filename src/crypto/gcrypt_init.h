#pragma once

namespace crypto {

// Initialises libgcrypt for this process: version check, no secure memory
// pool (keys are wiped by their owners instead), initialisation finished.
// libgcrypt needs this once before any other call; every caller runs this
// first. Thread-safe, and a no-op when libgcrypt was already initialised.
void initGcrypt();

}  // namespace crypto
