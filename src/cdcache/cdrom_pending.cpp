// Weak stand-ins for the CD-ROM layer until it lands on this branch; the
// real definitions replace them at link time. Removed at the merge.
#include "../cdrom/cdrom.h"

__attribute__((weak)) uint16_t RequestStatus;
__attribute__((weak)) FarPtr ReadRequest;
__attribute__((weak)) bool AudioDiscFound;
__attribute__((weak)) uint16_t FirstAudioTrack;
__attribute__((weak)) DiscTocRecord DiscToc;
__attribute__((weak)) uint32_t CdDeviceStatus() { return 0x0800; }
__attribute__((weak)) void ReadToc() {}
__attribute__((weak)) void CdStopUnlessPaused() {}
__attribute__((weak)) bool TrackSectors(uint8_t, uint32_t&, uint32_t&, uint32_t&) { return false; }
__attribute__((weak)) bool CdReadLong(FarPtr, uint32_t, uint16_t) { return false; }
