// Placeholder run frame until the driver lands.
#include "driver/run.h"

#include <cstdio>

namespace vandrel {

int RunVandrel(Platform&, const std::string&) {
  std::puts("");
  std::puts("Done.");
  return 0;
}

}  // namespace vandrel
