// The cryptography library is started once, by whichever part needs it first.
#pragma once

namespace talvo {

// Makes the cryptography library ready for use (hashes, signatures, random
// bytes). Safe to call from any thread, any number of times. A library that
// cannot start has no random source to draw on, which is fatal.
void crypto_ready();

}  // namespace talvo
