// libFuzzer target: arbitrary datagrams into the receive path of a started
// station. Input format: fuzz_station.h.
#include <cstddef>
#include <cstdint>

#include "fuzz_station.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static veltram::fuzz::FuzzStation* station = new veltram::fuzz::FuzzStation();
    station->Run(data, size);
    return 0;
}
