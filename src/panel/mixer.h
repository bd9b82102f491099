// The function-key mixer panel: twelve controls over the Sound Blaster
// mixer and the CD drive's volume, one of them selected and shown at the end
// of the status line.
#pragma once
#include <stdint.h>

#include "../platform/text.h"

constexpr uint16_t MixerControlCount = 12;

// The control shown and adjusted, 1..12; kept from one play run to the next.
extern uint16_t SelectedControl;
extern const char* const MixerLabels[MixerControlCount];
extern const uint8_t MixerRegisters[6];  // controls 1 to 6
extern const uint16_t MixerKeysUp[MixerControlCount];
extern const uint16_t MixerKeysDown[MixerControlCount];

// Looks the 16-bit key up; control is 1..12 when found.
bool MatchMixerKey(uint16_t key, uint16_t& control, bool& up);
// False when the key is not a mixer key; otherwise selects the control or,
// when it is already selected, moves it one step.
bool HandleMixerKey(uint16_t port, uint16_t key);
// The selected control's label and value, 15 characters.
void MixerField(uint16_t port, Text& field);
uint8_t MixerRead(uint16_t port, uint8_t reg);
void MixerWrite(uint16_t port, uint8_t reg, uint8_t value);
