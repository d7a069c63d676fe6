// The published HMAC-SHA-256 test vectors of RFC 4231 (test cases 1 to 4,
// 6 and 7; case 5 is a truncation test of another length). Each platform's
// MAC operation must give these, on Linux and under Wine.
#pragma once

#include <cstdint>
#include <string>

namespace vectors {

// Supplies known-answer cases for a MAC test: Rfc4231 hands out a table of keys, messages and
// expected digests, and Hex turns a computed digest into text to compare with Mac. Repeat and
// Bytes1To25 build keys and messages while that table is initialised.
struct HmacCase {
    const char* Name;
    std::string Key;
    std::string Data;
    const char* Mac;   // hex
};

// A negative n would become a huge size in the cast, and the string constructor would throw.
inline std::string Repeat(char c, int n) { return std::string(static_cast<size_t>(n), c); }

inline std::string Bytes1To25() {
    std::string s;
    for (int i = 1; i <= 25; i++) s.push_back(static_cast<char>(i));
    return s;
}

inline const HmacCase* Rfc4231(int* count) {
    // Built on the first call and kept until the program exits, so callers may hold the returned
    // pointer and must not free it.
    static const HmacCase kCases[] = {
        {"rfc4231_1", Repeat('\x0b', 20), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"rfc4231_2", "Jefe", "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"rfc4231_3", Repeat('\xaa', 20), Repeat('\xdd', 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"rfc4231_4", Bytes1To25(), Repeat('\xcd', 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"rfc4231_6", Repeat('\xaa', 131), "Test Using Larger Than Block-Size Key - Hash Key First",
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"rfc4231_7", Repeat('\xaa', 131),
         "This is a test using a larger than block-size key and a larger than block-size data. "
         "The key needs to be hashed before being used by the HMAC algorithm.",
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
    *count = static_cast<int>(sizeof kCases / sizeof kCases[0]);
    return kCases;
}

// Digits are lowercase to match the Mac texts exactly: byte 0xb0 splits into 11 and 0, giving
// "b0".
inline std::string Hex(const uint8_t* p, int n) {
    static const char kHex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < n; i++) {
        s.push_back(kHex[p[i] >> 4]);
        s.push_back(kHex[p[i] & 15]);
    }
    return s;
}

}  // namespace vectors
