// TEMPORARY stand-in for the CD-ROM layer until it is merged.
#include "../cdrom/cdrom.h"
uint16_t RequestStatus;
bool CheckMscdex(bool) { return false; }
void CdAudioChannelInfo(uint8_t v[8]) { for (int i = 0; i < 8; i++) v[i] = 0; }
void CdQChannelInfo(uint8_t v[8]) { for (int i = 0; i < 8; i++) v[i] = 0; }
void CdAudioChannelControl(const uint8_t[8]) {}
