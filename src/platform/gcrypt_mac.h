// HMAC-SHA-256 from libgcrypt, for the platforms' MacOpen, MacCompute and
// MacClose: the same few calls on Linux (linked) and Windows (the DLL beside
// veltram.dll, loaded when a key is first used). The platform gives the
// library's entry points; nothing here computes a MAC itself.
#pragma once

#include <gcrypt.h>

#include <cstdint>

namespace veltram {

struct GcryptCalls {
    const char* (*CheckVersion)(const char*);
    gcry_error_t (*Control)(enum gcry_ctl_cmds, ...);
    gcry_error_t (*MacOpen)(gcry_mac_hd_t*, int, unsigned int, gcry_ctx_t);
    void (*MacClose)(gcry_mac_hd_t);
    gcry_error_t (*MacSetKey)(gcry_mac_hd_t, const void*, size_t);
    gcry_error_t (*MacWrite)(gcry_mac_hd_t, const void*, size_t);
    gcry_error_t (*MacRead)(gcry_mac_hd_t, void*, size_t*);
    gcry_error_t (*MacCtl)(gcry_mac_hd_t, int, void*, size_t);
};

// The library set up once per process: a program of our callers may have
// set it up already, and then it is left as it is.
inline bool GcryptReady(const GcryptCalls& g) {
    static int ready = 0;   // 0 not yet, 1 ready, -1 unusable
    int now = __atomic_load_n(&ready, __ATOMIC_ACQUIRE);
    if (now != 0) return now == 1;
    bool ok = g.CheckVersion("1.8.0") != nullptr;
    if (ok && !g.Control(GCRYCTL_INITIALIZATION_FINISHED_P)) {
        // No secure memory: the keys live in ordinary memory of the process.
        g.Control(GCRYCTL_DISABLE_SECMEM, 0);
        g.Control(GCRYCTL_INITIALIZATION_FINISHED, 0);
    }
    __atomic_store_n(&ready, ok ? 1 : -1, __ATOMIC_RELEASE);
    return ok;
}

inline int32_t GcryptMacOpen(const GcryptCalls& g, const uint8_t* key, uint32_t length,
                             intptr_t* handle) {
    *handle = 0;
    if (!GcryptReady(g)) return -1;
    gcry_mac_hd_t h = nullptr;
    if (g.MacOpen(&h, GCRY_MAC_HMAC_SHA256, 0, nullptr) != 0) return -1;
    if (g.MacSetKey(h, key, length) != 0) {
        g.MacClose(h);
        return -1;
    }
    *handle = reinterpret_cast<intptr_t>(h);
    return 0;
}

// Reset keeps the key: one MAC costs no allocation.
inline int32_t GcryptMacCompute(const GcryptCalls& g, intptr_t handle, const uint8_t* data,
                                uint32_t length, uint8_t* out) {
    gcry_mac_hd_t h = reinterpret_cast<gcry_mac_hd_t>(handle);
    if (!h || g.MacCtl(h, GCRYCTL_RESET, nullptr, 0) != 0) return -1;
    if (g.MacWrite(h, data, length) != 0) return -1;
    size_t n = 32;
    if (g.MacRead(h, out, &n) != 0 || n != 32) return -1;
    return 0;
}

inline void GcryptMacClose(const GcryptCalls& g, intptr_t handle) {
    if (handle) g.MacClose(reinterpret_cast<gcry_mac_hd_t>(handle));
}

// The linked library's own entry points (Linux, and the simulator).
inline GcryptCalls LinkedGcrypt() {
    return GcryptCalls{gcry_check_version, gcry_control, gcry_mac_open, gcry_mac_close,
                       gcry_mac_setkey,    gcry_mac_write, gcry_mac_read, gcry_mac_ctl};
}

}  // namespace veltram
