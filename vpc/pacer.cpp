// The real-time pacer: with VPC_SPEED=realtime the machine's virtual time is
// held back to the wall clock, so the program runs at the speed of the
// machine it models. The only place in the machine that reads the wall clock.
// A live sound device (VPC_AUDIO=device) paces the machine by its own clock
// instead: the pacer then stands aside, as two clocks would fight.
#include <stdlib.h>
#include <time.h>

#include <string>

#include "audio_device.h"
#include "audio_sink.h"
#include "machine.h"

namespace vpc {

namespace {

struct PacerState {
    bool realtime = false;
    double factor = 1.0;     // virtual seconds per wall second
    Nanos nextCheck = 0;
    struct timespec start = {};
};

PacerState pacer;

constexpr Nanos kCheckEvery = 5 * kMilli;

double WallSince(const struct timespec& t0) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (double)(now.tv_sec - t0.tv_sec) + (double)(now.tv_nsec - t0.tv_nsec) / 1e9;
}

void Install() {
    pacer = PacerState();
    std::string speed = Setting("VPC_SPEED", AudioPlaysLiveByDefault() ? "realtime" : "fast");
    if (speed == "fast") return;
    if (speed == "realtime") {
        pacer.factor = 1.0;
    } else {
        char* end = nullptr;
        pacer.factor = strtod(speed.c_str(), &end);
        if (!end || *end || !(pacer.factor >= 0.001 && pacer.factor <= 1000))
            MachineError("VPC_SPEED must be fast, realtime or a speed factor from 0.001 to 1000: " + speed);
    }
    pacer.realtime = true;
    SetPaceAt(*machineHot, 0);  // Spend calls Pace from now on
    clock_gettime(CLOCK_MONOTONIC, &pacer.start);
}

const bool registered = (RegisterDevice({"pacer", Install, nullptr}), true);

}  // namespace

void Pace(Nanos now) {
    if (!pacer.realtime || now < pacer.nextCheck || AudioDeviceLive()) return;
    pacer.nextCheck = now + kCheckEvery;
    SetPaceAt(*machineHot, pacer.nextCheck);
    double ahead = (double)now / kSecond / pacer.factor - WallSince(pacer.start);
    if (ahead > 0.001) {
        struct timespec d = {(time_t)ahead, (long)((ahead - (double)(time_t)ahead) * 1e9)};
        nanosleep(&d, nullptr);
    }
}

}  // namespace vpc
