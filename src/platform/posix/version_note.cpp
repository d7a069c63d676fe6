// The library's version in its file: an ELF note (name "Veltram", type 1,
// the version text), so readelf -n and the tool can tell which build is
// loaded without an export of its own.
#include <stdint.h>

#include "veltram_version.h"

namespace {

struct VersionNote {
    uint32_t nameSize;
    uint32_t textSize;
    uint32_t type;
    char name[8];   // "Veltram" and its zero, a multiple of 4
    char text[16];  // the version and zeros, a multiple of 4 (notes follow on)
};
static_assert(sizeof VELTRAM_VERSION_STRING <= 16, "the note's room for the version");

// A section named .note.* is a note section, which the linker maps into the
// image's PT_NOTE segment.
__attribute__((section(".note.veltram.version"), used, aligned(4)))
const VersionNote kVersionNote = {8, sizeof kVersionNote.text, 1, "Veltram",
                                  VELTRAM_VERSION_STRING};

}  // namespace
