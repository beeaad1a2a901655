#include "base/crypto.hpp"

#include <sodium.h>

#include "base/fatal.hpp"

namespace talvo {

void crypto_ready() {
  // sodium_init is idempotent and thread-safe; -1 means it cannot work at all
  // (it found no random source).
  if (sodium_init() < 0) fatal("system random source", "the cryptography library could not start");
}

}  // namespace talvo
