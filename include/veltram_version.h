/* veltram_version.h - the version of the VELTRAM headers.
 *
 * Included by veltram.h, and by the Windows resource scripts that stamp the
 * same version into veltram.dll and veltram.exe. Kept equal to the version
 * of the CMake project: configuring the build fails when the two differ.
 */
#ifndef VELTRAM_VERSION_H
#define VELTRAM_VERSION_H

#define VELTRAM_VERSION_MAJOR 1
#define VELTRAM_VERSION_MINOR 0
#define VELTRAM_VERSION_PATCH 0
#define VELTRAM_VERSION_STRING "1.0.0"

#endif /* VELTRAM_VERSION_H */
