#include "sounddriver.h"

// No driver loaded: nothing uses it until it has been loaded and initialised.
SoundDriverRecord SoundDriver = {
    false, {0, 0}, 0, IniNotGiven, IniNotGiven, IniNotGiven, IniNotGiven, false, {0, 0}, 0, {0, 0},
};
