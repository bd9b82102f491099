// Compares what DOSBox played (a raw or WAV capture of 16-bit stereo PCM)
// with a range of a disc image's PCM. DOSBox 0.74's SB16 output reaches the
// mixer interpolated: y[k] = x[k] + (((x[k+1] - x[k]) * 16383) >> 14) per
// channel; the expected range goes through that model, is located in the
// capture by its first frames, and is then compared frame by frame.
// usage: pcmmatch CAPTURE IMAGE BYTE_OFFSET BYTES [MIN_PERCENT [SILENT_FRAMES]]
// (SILENT_FRAMES "rest": every frame after the range to the capture's end)
// (PCMMATCH_DROPOUT_FRAMES in the environment: the emulator's mixer block,
// see below; PCMMATCH_CAPTURE=mono-f32: a capture of float mono samples;
// PCMMATCH_MIN_BYTES=N: the range may end early, in silence, once N of its
// bytes have played: only what played before the silence is compared, and
// the silence must last to the range's end and SILENT_FRAMES beyond.)
// Prints the frames that matched; exit 0 when at least MIN_PERCENT (99.9)
// of them did and the SILENT_FRAMES frames that follow the range in the
// capture (after the one that interpolates towards them) are silence: the
// card played nothing past the range's end.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

namespace {

std::vector<int16_t> LoadSamples(const char* path, long offset = 0, long bytes = -1) {
    std::vector<int16_t> s;
    FILE* f = fopen(path, "rb");
    if (!f) return s;
    std::vector<uint8_t> data;
    uint8_t buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) data.insert(data.end(), buf, buf + n);
    fclose(f);
    size_t start = 0, end = data.size();
    if (data.size() >= 12 && memcmp(data.data(), "RIFF", 4) == 0) {  // the data chunk of a WAV file
        size_t i = 12;
        while (i + 8 <= data.size()) {
            uint32_t size = data[i + 4] | data[i + 5] << 8 | data[i + 6] << 16 | (uint32_t)data[i + 7] << 24;
            if (memcmp(&data[i], "data", 4) == 0) {
                start = i + 8;
                end = start + size < data.size() ? start + size : data.size();
                break;
            }
            i += 8 + size + (size & 1);
        }
    }
    start += (size_t)offset;
    if (bytes >= 0 && start + (size_t)bytes < end) end = start + (size_t)bytes;
    for (size_t i = start; i + 3 < end; i += 4)
        for (int c = 0; c < 2; c++) s.push_back((int16_t)(data[i + 2 * c] | data[i + 2 * c + 1] << 8));
    return s;
}

int16_t Clamp(int32_t v) { return (int16_t)(v > 32767 ? 32767 : v < -32768 ? -32768 : v); }

// DOSBox-X's capture as the tests take it: 32-bit float mono samples,
// (L+R)/2 scaled to 1.0, played without interpolation when its filtering is
// off. Each becomes a frame (L+R, 0).
std::vector<int32_t> LoadMonoFloat(const char* path) {
    std::vector<int32_t> s;
    FILE* f = fopen(path, "rb");
    if (!f) return s;
    float v;
    while (fread(&v, sizeof v, 1, f) == 1) {
        s.push_back((int32_t)lround((double)v * 65536.0));
        s.push_back(0);
    }
    fclose(f);
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: pcmmatch CAPTURE IMAGE BYTE_OFFSET BYTES [MIN_PERCENT [SILENT_FRAMES]]\n");
        return 2;
    }
    const char* format = getenv("PCMMATCH_CAPTURE");
    bool mono = format && strcmp(format, "mono-f32") == 0;
    std::vector<int32_t> cap;
    if (mono) {
        cap = LoadMonoFloat(argv[1]);
    } else {
        std::vector<int16_t> c = LoadSamples(argv[1]);
        cap.assign(c.begin(), c.end());
    }
    // One frame more than the range: the last expected frame interpolates towards it.
    std::vector<int16_t> x = LoadSamples(argv[2], atol(argv[3]), atol(argv[4]) + 4);
    double minPercent = argc > 5 ? atof(argv[5]) : 99.9;
    bool silentRest = argc > 6 && strcmp(argv[6], "rest") == 0;
    size_t silentFrames = argc > 6 && !silentRest ? (size_t)atol(argv[6]) : 0;
    size_t frames = x.size() / 2 - 1;
    const char* minBytes = getenv("PCMMATCH_MIN_BYTES");
    if (frames < 64 || cap.size() < 128) {
        printf("pcmmatch: too little audio (expected %zu frames, capture %zu)\n", frames, cap.size() / 2);
        return 1;
    }
    std::vector<int32_t> y(frames * 2);
    for (size_t i = 0; i < frames; i++) {
        if (mono) {
            y[i * 2] = x[i * 2] + x[i * 2 + 1];
            y[i * 2 + 1] = 0;
        } else {
            for (int c = 0; c < 2; c++) {
                size_t k = i * 2 + c;
                y[k] = Clamp(x[k] + (((x[k + 2] - x[k]) * 16383) >> 14));
            }
        }
    }
    // Silence: digital zero; in a mono capture (L+R) an idle card sits a few
    // steps either side of it, at a level its last samples leave (DOSBox-X:
    // -3 after one range, +2 after another).
    int32_t quiet = mono ? 4 : 0;
    auto isSilent = [&](size_t c) { return c < cap.size() / 2 && abs(cap[c * 2]) <= quiet && abs(cap[c * 2 + 1]) <= quiet; };

    const size_t key = 64;  // frames that locate the range
    size_t capFrames = cap.size() / 2, at = SIZE_MAX;
    for (size_t c = 0; c + key <= capFrames && at == SIZE_MAX; c++)
        if (memcmp(&cap[c * 2], &y[0], key * 2 * sizeof(int32_t)) == 0) at = c;
    if (at == SIZE_MAX) {
        printf("pcmmatch: the expected audio's first %zu frames are not in the capture (%zu frames)\n", key, capFrames);
        return 1;
    }
    if (silentRest) silentFrames = capFrames > at + frames + 1 ? capFrames - (at + frames + 1) : 0;
    if (minBytes) {
        // Where the capture falls silent for good: behind its last frame that
        // is not silence, up to the range's end and the silence after it.
        // That frame leads into the silence through the output model, so
        // only the frames before it are compared.
        size_t end = at + frames + silentFrames + 1;
        if (end > capFrames) {
            printf("pcmmatch: the capture ends %zu frames before the range and its silence\n", end - capFrames);
            return 1;
        }
        size_t last = end;
        while (last > at && isSilent(last - 1)) last--;
        size_t played = last - at, least = (size_t)atol(minBytes) / 4;
        printf("pcmmatch: %zu of the range's %zu frames played before the silence (at least %zu due)\n", played,
               frames, least);
        if (played < least) return 1;
        frames = played > 0 ? played - 1 : 0;
        silentFrames = 0;
    }
    // An emulator whose mixer runs dry on a busy host plays whole mixer
    // blocks of silence and then goes on where it was. With DROPOUT_FRAMES
    // set, such a block (a run of digital silence of a multiple of it, after
    // which the expected audio continues exactly) is skipped and counted; at
    // most kMaxDropouts of them. Anything else is a difference.
    const size_t kMaxDropouts = 4;
    size_t dropout = getenv("PCMMATCH_DROPOUT_FRAMES") ? (size_t)atol(getenv("PCMMATCH_DROPOUT_FRAMES")) : 0;
    auto same = [&](size_t c, size_t k) {
        return c < capFrames && cap[c * 2] == y[k * 2] && cap[c * 2 + 1] == y[k * 2 + 1];
    };
    auto silentRun = [&](size_t c, size_t n) {
        for (size_t i = c; i < c + n; i++)
            if (!isSilent(i)) return false;
        return true;
    };
    size_t equal = 0, firstBad = SIZE_MAX, dropouts = 0, skipped = 0;
    for (size_t k = 0; k < frames; k++) {
        size_t c = at + skipped + k;
        if (!same(c, k) && dropout > 0 && dropouts < kMaxDropouts) {
            for (size_t m = 1; m <= 4; m++) {
                size_t n = m * dropout, resume = frames - k < 32 ? frames - k : 32, i = 0;
                if (!silentRun(c, n)) break;
                while (i < resume && same(c + n + i, k + i)) i++;
                if (i == resume) {
                    dropouts++;
                    skipped += n;
                    c += n;
                    break;
                }
            }
        }
        if (same(c, k))
            equal++;
        else if (firstBad == SIZE_MAX)
            firstBad = k;
    }
    if (dropouts) printf("pcmmatch: the emulator's mixer ran dry %zu times (%zu frames of silence skipped)\n", dropouts, skipped);
    double percent = 100.0 * (double)equal / (double)frames;
    printf("pcmmatch: %zu of %zu frames equal the disc through the output model (%.3f%%), found at capture frame %zu",
           equal, frames, percent, at);
    if (firstBad != SIZE_MAX) printf(", first difference at frame %zu", firstBad);
    printf("\n");
    bool silentAfter = true;
    if (silentFrames > 0) {
        size_t from = at + skipped + frames + 1, loud = 0;  // behind the range as played
        for (size_t c = from; c < from + silentFrames; c++)
            if (!isSilent(c)) loud++;
        printf("pcmmatch: %zu of the %zu frames after the range are not silence\n", loud, silentFrames);
        silentAfter = loud == 0;
    }
    return percent >= minPercent && silentAfter ? 0 : 1;
}
