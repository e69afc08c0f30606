// Flash access arbitration with the lab's firmware agent.
#include "flash_fixture.h"

#include "switch/flash/arbitration.h"
