// The Windows layer's MAC, through libgcrypt-20.dll under Wine, against
// the published HMAC-SHA-256 vectors: "ok - NAME" or "FAIL - NAME" a case.
#include <cstdio>

#include "platform/win32/win32_platform.h"
#include "vectors/hmac_sha256.h"

int main() {
    veltram::Platform os{};
    int count = 0;
    int failed = 0;
    const vectors::HmacCase* cases = vectors::Rfc4231(&count);
    for (int i = 0; i < count; i++) {
        const vectors::HmacCase& c = cases[i];
        intptr_t h = 0;
        uint8_t mac[32] = {};
        bool ok = veltram::win32::MacOpen(&os, reinterpret_cast<const uint8_t*>(c.Key.data()),
                                          static_cast<uint32_t>(c.Key.size()), &h) == 0 &&
                  veltram::win32::MacCompute(&os, h, reinterpret_cast<const uint8_t*>(c.Data.data()),
                                             static_cast<uint32_t>(c.Data.size()), mac) == 0 &&
                  vectors::Hex(mac, 32) == c.Mac;
        // The handle again: it must start afresh with its key.
        ok = ok &&
             veltram::win32::MacCompute(&os, h, reinterpret_cast<const uint8_t*>(c.Data.data()),
                                        static_cast<uint32_t>(c.Data.size()), mac) == 0 &&
             vectors::Hex(mac, 32) == c.Mac;
        if (h) veltram::win32::MacClose(&os, h);
        std::printf("%s - mac %s%s%s\n", ok ? "ok" : "FAIL", c.Name, ok ? "" : ": got ",
                    ok ? "" : vectors::Hex(mac, 32).c_str());
        if (!ok) failed++;
    }
    return failed == 0 ? 0 : 1;
}
