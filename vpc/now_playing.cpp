// The line a player at a terminal writes on standard error as each play run
// starts: the tracks it plays, with the sheet's CD-TEXT, and their length.
// The program announces each run on its screen ("tracks 3-5", "tracks
// 7-end") before it opens the range; the tracks it plays follow from that
// and the disc as the program narrows a range (the low 8 bits of each end, a
// first track below the first audio track raised to it, ends past the last
// track lowered to it, a last below the first meaning the disc's end). The
// line is written at the run's first READ LONG, so a run that fails before
// it reads writes none.
#include <stdint.h>
#include <stdio.h>
#include <unistd.h>

#include <string>

#include "devices.h"
#include "disc.h"
#include "machine.h"

namespace vpc {

bool nowPlayingOn = false;

namespace {

constexpr size_t kLongestLine = 300;

struct State {
    std::string row;           // the screen line being written
    bool rowTooLong = false;   // longer than any announcement
    bool pending = false;      // a run was announced and has not read yet
    int32_t first = 0, last = 0;
};

State np;

bool ParseNumber(const std::string& s, int32_t& v) {
    if (s.empty() || s.size() > 11) return false;
    size_t i = s[0] == '-' ? 1 : 0;
    if (i == s.size()) return false;
    long long n = 0;
    for (; i < s.size(); i++) {
        if (s[i] < '0' || s[i] > '9') return false;
        n = n * 10 + (s[i] - '0');
    }
    n = s[0] == '-' ? -n : n;
    if (n < INT32_MIN || n > INT32_MAX) return false;
    v = (int32_t)n;
    return true;
}

// "tracks FIRST-LAST" or "tracks FIRST-end", as the program writes it.
void RowEnded() {
    if (np.rowTooLong || np.row.compare(0, 7, "tracks ") != 0) return;
    std::string range = np.row.substr(7);
    size_t dash = range.find('-', 1);  // the first may be negative
    int32_t first, last;
    if (dash == std::string::npos || !ParseNumber(range.substr(0, dash), first)) return;
    std::string end = range.substr(dash + 1);
    if (end == "end")
        last = first - 1;
    else if (!ParseNumber(end, last))
        return;
    np.pending = true, np.first = first, np.last = last;
}

const DiscTrack* Track(const Disc& disc, int number) {
    for (const DiscTrack& t : disc.Tracks())
        if (t.number == number) return &t;
    return nullptr;
}

std::string DiscText(const Disc& disc) {
    if (disc.Title().empty()) return disc.Performer();
    return disc.Title() + (disc.Performer().empty() ? "" : " by " + disc.Performer());
}

void Install() {
    np = State();
    nowPlayingOn = isatty(STDIN_FILENO) && isatty(STDERR_FILENO);
}

void Shutdown() { nowPlayingOn = false; }

const bool registered = (RegisterDevice({"now playing", Install, Shutdown}), true);

}  // namespace

std::string PlayingTime(uint32_t sectors) {
    uint32_t seconds = (sectors + kSectorsPerSecond / 2) / kSectorsPerSecond;
    char buf[16];
    snprintf(buf, sizeof buf, "%u:%02u", seconds / 60, seconds % 60);
    return buf;
}

std::string TrackText(const Disc& disc, int number) {
    const DiscTrack* t = Track(disc, number);
    if (!t) return "";
    bool own = !t->performer.empty() && t->performer != disc.Performer();
    if (t->title.empty()) return own ? "by " + t->performer : "";
    return t->title + (own ? " (" + t->performer + ")" : "");
}

void NowPlayingChar(char c) {
    if (c == '\r' || c == '\n') {
        RowEnded();
        np.row.clear();
        np.rowTooLong = false;
    } else if (np.row.size() < 32) {
        np.row += c;
    } else {
        np.rowTooLong = true;
    }
}

void NowPlayingRead(const Disc& disc) {
    if (!np.pending) return;
    np.pending = false;
    const std::vector<DiscTrack>& tracks = disc.Tracks();
    int firstAudio = 0;
    for (const DiscTrack& t : tracks)
        if (t.mode == TrackMode::Audio && !firstAudio) firstAudio = t.number;
    if (tracks.empty() || !firstAudio) return;
    int highest = tracks.back().number;
    int first = (uint8_t)np.first, last = (uint8_t)np.last;
    if (first < firstAudio) first = firstAudio;
    if (first > highest) first = highest;
    if (last > highest) last = highest;
    if (last < first) last = highest;
    const DiscTrack* next = Track(disc, last + 1);
    uint32_t end = next ? next->start : disc.LeadOut();
    uint32_t start = Track(disc, first)->start;
    std::string line = "vpc: playing " + (first == last ? "track " + std::to_string(first)
                                                          : "tracks " + std::to_string(first) + "-" + std::to_string(last)) +
                       ", " + PlayingTime(end > start ? end - start : 0);
    std::string names;
    bool titled = false;
    for (int n = first; n <= last; n++) {
        const DiscTrack* t = Track(disc, n);
        if (!t || t->mode != TrackMode::Audio) continue;
        std::string text = TrackText(disc, n);
        titled = titled || !text.empty();
        names += (names.empty() ? "" : ", ") + (first == last ? text : std::to_string(n) + (text.empty() ? "" : " " + text));
    }
    if (titled) line += ": " + names;
    std::string album = DiscText(disc);
    if (!album.empty()) line += " - " + album;
    if (line.size() > kLongestLine) {
        size_t cut = kLongestLine - 3;
        while (cut > 0 && ((uint8_t)line[cut] & 0xC0) == 0x80) cut--;  // not inside a character
        line = line.substr(0, cut) + "...";
    }
    fflush(stdout);
    fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace vpc
