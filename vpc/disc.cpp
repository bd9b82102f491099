// Disc sources: the cue sheet reader, BINARY images and audio files, the demo disc.
#include "disc.h"

#include <ctype.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "audio_file.h"
#include "hostfiles.h"
#include "machine.h"

namespace vpc {

namespace {

// Changes the letters a to z and leaves other bytes, such as those of UTF-8 names, as they are.
// Comparisons that ignore case through it are therefore limited to ASCII letters.
std::string Upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
    return s;
}

bool IsFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Gives "demo" for "demo/a.cue" and "." for "a.cue". For "/a.cue" the result is empty, which still
// works because callers append a slash and a name.
std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}


// Splits a cue line into words; a double-quoted word may hold blanks.
bool SplitWords(const std::string& line, std::vector<std::string>& words) {
    words.clear();
    size_t i = 0;
    while (i < line.size()) {
        if (line[i] == ' ' || line[i] == '\t') {
            i++;
            continue;
        }
        std::string w;
        // A quote opens a quoted word just at the start of a word; inside one it is an ordinary
        // character. An empty pair of quotes gives an empty word, which still counts.
        if (line[i] == '"') {
            size_t end = line.find('"', i + 1);
            if (end == std::string::npos) return false;
            w = line.substr(i + 1, end - i - 1);
            i = end + 1;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t') w += line[i++];
        }
        words.push_back(w);
    }
    return true;
}

// mm:ss:ff, each field one or more digits; minutes above 99, seconds above
// 59 or frames above 74 are refused however many digits they have.
bool ParseMsf(const std::string& s, uint32_t& frames) {
    uint32_t field[3];
    size_t at = 0;
    for (int i = 0; i < 3; i++) {
        if (i > 0 && (at >= s.size() || s[at++] != ':')) return false;
        size_t begin = at;
        uint32_t v = 0;
        for (; at < s.size() && s[at] >= '0' && s[at] <= '9'; at++)
            if (v <= 1000) v = v * 10 + (uint32_t)(s[at] - '0');  // stays above every limit once past it
        if (at == begin) return false;
        field[i] = v;
    }
    if (at != s.size() || field[0] > 99 || field[1] > 59 || field[2] > 74) return false;
    frames = MsfToFrames(field[0], field[1], field[2]);
    return true;
}

// Opens a file for reading only if it is a regular file: a named pipe or a
// device would block the machine or never end. -1 otherwise.
int OpenRegular(const std::string& path) {
    // Without O_NONBLOCK, opening a named pipe for reading would wait for a writer before its type
    // could be looked at.
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    struct stat st;
    // The type is asked of the open descriptor, not of the path, so the answer is about the file
    // that will be read.
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return -1;
    }
    // The flag served the opening alone; later reads are to be ordinary blocking ones.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// A cue sheet made on another system may name its files in another letter
// case: each part of the path that does not exist as written is looked up
// in its directory ignoring case (the exact name wins when it exists).
std::string FindIgnoringCase(const std::string& path) {
    struct stat st;
    // lstat does not follow links, so a link counts as existing even when its target is gone, and
    // the path is then returned as written.
    if (path.empty() || lstat(path.c_str(), &st) == 0) return path;
    // found is the part of the path settled so far. For "/CD/Game.bin" it goes from "/" to "/CD"
    // or its match, and then the last part is looked up in that directory.
    std::string found = path[0] == '/' ? "/" : "";
    size_t at = found.size();
    while (at <= path.size()) {
        size_t slash = path.find('/', at);
        if (slash == std::string::npos) slash = path.size();
        std::string part = path.substr(at, slash - at);
        std::string prefix = found.empty() || found.back() == '/' ? found : found + "/";
        std::string next = prefix + part;
        if (!part.empty() && lstat(next.c_str(), &st) != 0) {
            // If the directory cannot be opened or holds no match, the part stays as written and
            // the caller's own open reports the failure. Among several matches the first one
            // readdir returns is taken.
            if (DIR* d = opendir(found.empty() ? "." : found.c_str())) {
                std::string want = Upper(part);
                while (struct dirent* e = readdir(d))
                    if (Upper(e->d_name) == want) {
                        next = prefix + e->d_name;
                        break;
                    }
                closedir(d);
            }
        }
        found = next;
        at = slash + 1;
    }
    return found;
}

// Two digits at most, which keeps atoi well inside its range: "01" gives 1, while "100", "-1" and
// an empty word are refused.
bool ParseNumber(const std::string& s, int& n) {
    if (s.empty() || s.size() > 2 || s.find_first_not_of("0123456789") != std::string::npos) return false;
    n = atoi(s.c_str());
    return true;
}

constexpr size_t kMaxSheetBytes = 1u << 20;

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The cue sheets in a directory (by name, at most the first 1000 entries
// looked at, so that a huge directory does not hold the machine up).
std::vector<std::string> CueSheetsIn(const std::string& dir) {
    std::vector<std::string> sheets;
    DIR* d = opendir(dir.c_str());
    if (!d) return sheets;
    int looked = 0;
    while (struct dirent* e = readdir(d)) {
        if (++looked > 1000) break;
        std::string name = e->d_name;
        if (name.size() > 4 && Upper(name.substr(name.size() - 4)) == ".CUE" && IsFile(dir + "/" + name))
            sheets.push_back(name);
    }
    closedir(d);
    std::sort(sheets.begin(), sheets.end());
    return sheets;
}

std::string JoinPath(const std::string& dir, const std::string& name) {
    return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

// Says why a directory is no disc, and which cue sheet it holds.
std::string DirectoryNamed(const std::string& path) {
    std::vector<std::string> sheets = CueSheetsIn(path);
    std::string what = path + " is a directory, not a cue sheet";
    if (sheets.empty()) return what + ", and holds no cue sheet (.cue)";
    if (sheets.size() == 1) return what + "; the cue sheet in it is " + JoinPath(path, sheets[0]);
    what += "; name one of its cue sheets:";
    for (size_t i = 0; i < sheets.size() && i < 3; i++) what += (i ? ", " : " ") + sheets[i];
    return sheets.size() > 3 ? what + ", ..." : what;
}

// Says that a binary file is no cue sheet, and names the sheet beside it
// that lists it (a FILE line with its name), or the one that would.
std::string ImageNamed(const std::string& path) {
    std::string name = BaseName(path), dir = DirectoryOf(path), want = Upper(name);
    auto beside = [&](const std::string& file) { return path.find('/') == std::string::npos ? file : JoinPath(dir, file); };
    std::string what = path + " is a disc image or an audio file, not a cue sheet; ";
    for (const std::string& sheet : CueSheetsIn(dir)) {
        std::string sheetPath = beside(sheet);
        FILE* f = fopen(sheetPath.c_str(), "rb");
        if (!f) continue;
        std::string text(64 * 1024, '\0');
        text.resize(fread(&text[0], 1, text.size(), f));
        fclose(f);
        std::string upper = Upper(text);
        for (size_t at = 0; (at = upper.find("FILE", at)) != std::string::npos; at += 4) {
            size_t end = upper.find_first_of("\r\n", at);
            if (upper.substr(at, end == std::string::npos ? std::string::npos : end - at).find(want) != std::string::npos)
                return what + "the cue sheet that lists it is " + sheetPath;
        }
    }
    size_t dot = name.rfind('.');
    std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
    std::string ext = dot == std::string::npos ? "" : Upper(name.substr(dot));
    const char* type = ext == ".BIN" || ext == ".IMG" || ext == ".RAW" ? "BINARY" : "WAVE";
    return what + "name the cue sheet that lists it (none beside it does; " + beside(stem + ".cue") +
           " with FILE \"" + name + "\" " + type + " would)";
}

// FILE types read through libsndfile: the cue sheet's own (WAVE, AIFF,
// MP3) and those that rippers write for other formats.
const char* const kAudioFileTypes[] = {"WAVE", "WAV", "AIFF", "MP3", "FLAC", "OGG", "OPUS", "VORBIS"};

const char* const kIgnoredCommands[] = {"REM",      "SONGWRITER", "CATALOG",  "CDTEXTFILE", "FLAGS",
                                        "ISRC",     "ARRANGER",   "COMPOSER", "MESSAGE",    "DISC_ID",
                                        "GENRE",    "UPC_EAN",    "SIZE_INFO", "TOC_INFO1", "TOC_INFO2"};

// The text of a CD-TEXT line (TITLE "Song", PERFORMER Band): what follows
// the command, in quotes up to the line's last quote (a quote inside is
// kept), else to the end; control characters become blanks, and bytes that
// are no UTF-8 are read as Latin-1, as older rippers wrote them.
std::string CdText(const std::string& line, size_t afterCommand) {
    size_t at = line.find_first_not_of(" \t", afterCommand);
    std::string raw;
    if (at != std::string::npos) {
        size_t end = line.find_last_not_of(" \t");
        if (line[at] == '"') {
            size_t close = line.rfind('"');
            raw = line.substr(at + 1, close > at ? close - at - 1 : std::string::npos);
        } else {
            raw = line.substr(at, end + 1 - at);
        }
    }
    std::string text;
    for (size_t i = 0; i < raw.size(); i++) {
        uint8_t b = (uint8_t)raw[i];
        size_t length = b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4 : 1;
        bool utf8 = length > 1 && i + length <= raw.size();
        for (size_t k = 1; utf8 && k < length; k++) utf8 = ((uint8_t)raw[i + k] & 0xC0) == 0x80;
        if (utf8) {
            text += raw.substr(i, length);
            i += length - 1;
        } else if (b >= 0x80) {
            text += (char)(0xC0 | b >> 6);
            text += (char)(0x80 | (b & 0x3F));
        } else {
            text += b < 0x20 || b == 0x7F ? ' ' : (char)b;
        }
        if (text.size() >= 240) break;  // more than CD-TEXT holds
    }
    return text;
}

}  // namespace

class CueReader {
public:
    CueReader(Disc& disc, const std::string& path) : disc_(disc), path_(path) {}

    bool Read(std::string& error) {
        struct stat st;
        if (stat(path_.c_str(), &st) != 0)
            return Fail(error, "cannot open the cue sheet " + path_ + " (" + strerror(errno) + ")");
        if (S_ISDIR(st.st_mode)) return Fail(error, DirectoryNamed(path_));
        if (!S_ISREG(st.st_mode))
            return Fail(error, "cannot open the cue sheet " + path_ + " (not a regular file)");
        FILE* f = fopen(path_.c_str(), "rb");
        if (!f) return Fail(error, "cannot open the cue sheet " + path_ + " (" + strerror(errno) + ")");
        NoteInputFile(path_, "the cue sheet " + path_);
        std::string text;
        char buf[4096];
        size_t n;
        while ((n = fread(buf, 1, sizeof buf, f)) > 0 && text.size() < kMaxSheetBytes) text.append(buf, n);
        fclose(f);
        if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
        // A disc image or an audio file named in place of its sheet.
        if (text.size() >= kMaxSheetBytes || text.find('\0') != std::string::npos) return Fail(error, ImageNamed(path_));
        // Lines end in LF, CR LF or a CR alone (sheets from older systems).
        size_t at = 0;
        while (at <= text.size()) {
            size_t end = text.find_first_of("\r\n", at);
            if (end == std::string::npos) end = text.size();
            std::string line = text.substr(at, end - at);
            line_++;
            if (!Line(line, error)) return false;
            at = end + (text.compare(end, 2, "\r\n") == 0 ? 2 : 1);
        }
        return Finish(error);
    }

private:
    struct PendingTrack {
        int number;
        TrackMode mode;
        std::string modeName;
        uint32_t sectorBytes;  // in the image file
        int file;
        uint32_t pregap = 0, postgap = 0;
        int lastIndex = -1;
        bool hasIndex0 = false, hasIndex1 = false;
        uint32_t index0 = 0, index1 = 0;  // sectors into the file
        int index1File = -1;              // INDEX 01 may open the next file
        int line;
        std::string title, performer;     // CD-TEXT
    };
    struct PendingFile {
        std::string name;
        int source;
        uint32_t sectors;  // 0 until the file's first track gives the sector size
        bool audio;        // read through libsndfile
    };

    // Returns false so that a caller can set the message and leave in one statement.
    bool Fail(std::string& error, const std::string& what) {
        error = what;
        return false;
    }
    bool LineFail(std::string& error, const std::string& what) {
        return Fail(error, "cue sheet " + path_ + " line " + std::to_string(line_) + ": " + what);
    }

    bool Line(const std::string& line, std::string& error) {
        size_t start = line.find_first_not_of(" \t");
        size_t end = start == std::string::npos ? start : line.find_first_of(" \t", start);
        std::string cmd = start == std::string::npos ? "" : Upper(line.substr(start, end - start));
        // Remarks and text are taken as they are, whatever their quotes.
        for (const char* ignored : kIgnoredCommands)
            if (cmd == ignored) return true;
        if (cmd == "TITLE" || cmd == "PERFORMER") {
            std::string text = CdText(line, end == std::string::npos ? line.size() : end);
            std::string& field = tracks_.empty() ? (cmd == "TITLE" ? disc_.title_ : disc_.performer_)
                                                 : (cmd == "TITLE" ? tracks_.back().title : tracks_.back().performer);
            field = text;
            return true;
        }
        std::vector<std::string> w;
        if (!SplitWords(line, w)) return LineFail(error, "unterminated quoted name");
        if (w.empty()) return true;
        if (cmd == "FILE") return FileLine(w, error);
        if (cmd == "TRACK") return TrackLine(w, error);
        if (cmd == "INDEX") return IndexLine(w, error);
        if (cmd == "PREGAP" || cmd == "POSTGAP") return GapLine(cmd, w, error);
        return LineFail(error, "unknown command " + w[0]);
    }

    bool FileLine(const std::vector<std::string>& w, std::string& error) {
        if (w.size() != 3) return LineFail(error, "FILE needs a name and a type");
        if (!files_.empty() && !fileUsed_) return LineFail(error, "file " + files_.back().name + " holds no track");
        std::string type = Upper(w[2]);
        bool audio = false;
        for (const char* t : kAudioFileTypes) audio = audio || type == t;
        if (type != "BINARY" && !audio) return LineFail(error, "unsupported file type " + w[2]);
        std::string host = FindIgnoringCase(w[1].size() && w[1][0] == '/' ? w[1] : DirectoryOf(path_) + "/" + w[1]);
        Disc::Source src;
        src.path = host;
        src.fd = OpenRegular(host);
        if (src.fd < 0) return LineFail(error, "cannot open the image file " + w[1]);
        NoteInputFile(host, "the image file " + host);
        disc_.sources_.push_back(src);  // the disc closes it from now on
        Disc::Source& s = disc_.sources_.back();
        struct stat st;
        if (fstat(s.fd, &st) != 0) return LineFail(error, "cannot open the image file " + w[1]);
        if (!audio) {
            // Raw files from audio tools need not end on a sector boundary:
            // the last sector is padded with silence, as an audio file's is.
            s.dataBytes = (uint64_t)st.st_size;
        } else {
            std::string why;
            s.audio = AudioFile::Open(s.fd, w[1], why);
            if (!s.audio) return LineFail(error, why);
            s.dataBytes = s.audio->Frames() * 4;
            if (!s.audio->Exact())
                disc_.notes_.push_back(w[1] + " holds " + s.audio->Description() +
                                       "; it plays converted to CD audio, 44100 Hz 16-bit stereo");
        }
        if (s.dataBytes == 0) return LineFail(error, w[1] + " holds no audio");
        // The sectors' size, and so their count, comes with the file's first track.
        files_.push_back(PendingFile{w[1], (int)disc_.sources_.size() - 1, 0, audio});
        fileUsed_ = false;
        return true;
    }

    bool TrackLine(const std::vector<std::string>& w, std::string& error) {
        if (files_.empty()) return LineFail(error, "TRACK before any FILE");
        int n;
        if (w.size() != 3 || !ParseNumber(w[1], n) || n < 1 || n > 99)
            return LineFail(error, "TRACK needs a number from 1 to 99 and a mode");
        if (!tracks_.empty() && n != tracks_.back().number + 1)
            return LineFail(error, "track " + std::to_string(n) + " does not follow track " +
                                       std::to_string(tracks_.back().number));
        if (!tracks_.empty() && !Indexed(tracks_.back()))
            return LineFail(error, "track " + std::to_string(tracks_.back().number) + " has no INDEX 01 or 00");
        std::string mode = Upper(w[2]);
        PendingTrack t;
        uint32_t sectorBytes = kRawSectorBytes;
        if (mode == "AUDIO")
            t.mode = TrackMode::Audio;
        else if (mode == "MODE1/2352")
            t.mode = TrackMode::Mode1;
        else if (mode == "MODE2/2352")
            t.mode = TrackMode::Mode2;
        else if (mode == "MODE1/2048")
            t.mode = TrackMode::Mode1, sectorBytes = kCookedSectorBytes;
        else if (mode == "MODE2/2336")
            t.mode = TrackMode::Mode2, sectorBytes = kMode2SectorBytes;
        else
            return LineFail(error, "unsupported track mode " + w[2]);
        t.modeName = w[2];
        t.sectorBytes = sectorBytes;
        if (!SizeFile(n, t, error)) return false;
        t.number = n;
        t.file = (int)files_.size() - 1;
        t.line = line_;
        tracks_.push_back(t);
        fileUsed_ = true;
        return true;
    }

    // The latest file's sectors have the size of the first track that lies
    // in it (its own or one whose INDEX 01 opens it); every track in it must
    // have that size.
    bool SizeFile(int number, const PendingTrack& t, std::string& error) {
        PendingFile& file = files_.back();
        Disc::Source& src = disc_.sources_[file.source];
        if (file.sectors == 0) {
            if (file.audio && t.sectorBytes != kRawSectorBytes)
                return LineFail(error, "an audio file holds 2352-byte sectors, not " + t.modeName);
            uint64_t sectors = (src.dataBytes + t.sectorBytes - 1) / t.sectorBytes;  // the last one padded
            if (sectors > kMaxDiscFrames) return LineFail(error, file.name + " is longer than a disc can be");
            src.sectorBytes = t.sectorBytes;
            file.sectors = (uint32_t)sectors;
        } else if (src.sectorBytes != t.sectorBytes) {
            return LineFail(error, "track " + std::to_string(number) + " is " + t.modeName + ", but the sectors of " +
                                       file.name + " are " + std::to_string(src.sectorBytes) + " bytes");
        }
        return true;
    }

    bool IndexLine(const std::vector<std::string>& w, std::string& error) {
        if (tracks_.empty()) return LineFail(error, "INDEX before any TRACK");
        PendingTrack& t = tracks_.back();
        int n;
        uint32_t at;
        if (w.size() != 3 || !ParseNumber(w[1], n)) return LineFail(error, "INDEX needs a number and a time");
        if (!ParseMsf(w[2], at)) return LineFail(error, "bad time " + w[2] + " (mm:ss:ff, ss below 60, ff below 75)");
        // Numbers must rise but may skip, so 01 followed by 03 is accepted.
        if (n <= t.lastIndex) return LineFail(error, "INDEX " + w[1] + " out of order");
        if (t.lastIndex < 0 && n > 1) return LineFail(error, "the first INDEX of a track must be 00 or 01");
        // A track's pregap may end one file and INDEX 01 begin the next.
        int file = (int)files_.size() - 1;
        // An index belongs in the file that holds the track's INDEX 01, or in the TRACK line's
        // file while there is none. The one exception is an INDEX 01 that follows INDEX 00.
        if ((t.hasIndex1 ? t.index1File : t.file) != file && !(n == 1 && t.hasIndex0 && !t.hasIndex1))
            return LineFail(error, "INDEX " + w[1] + " of track " + std::to_string(t.number) + " in another file");
        // Needed when INDEX 01 opens a file that has had no TRACK line: its sector count would
        // still be 0 and the test against its end below would refuse any time.
        if (!SizeFile(t.number, t, error)) return false;
        uint32_t previous = LastPosition();
        // Within a track an index may repeat the previous time, so INDEX 00 and 01 can coincide. A
        // new track must start later than the last index in the same file, or the track before
        // would be left empty. In a fresh file the first index may be at 0.
        if (t.lastIndex >= 0 ? at < previous : (HasPosition() && at <= previous))
            return LineFail(error, "INDEX " + w[1] + " lies before the previous one");
        if (at >= files_.back().sectors)
            return LineFail(error, "INDEX " + w[1] + " lies past the end of " + files_.back().name + " (truncated image?)");
        // Indexes above 01 are checked for order and range but not stored.
        if (n == 0) {
            t.hasIndex0 = true;
            t.index0 = at;
        } else if (n == 1) {
            t.hasIndex1 = true;
            t.index1 = at;
            t.index1File = file;
        }
        t.lastIndex = n;
        fileUsed_ = true;
        lastPosition_ = at;
        positionFile_ = file;
        return true;
    }

    // A track with an INDEX 00 and no INDEX 01 (sheets of one file per
    // track from some rippers) starts at its INDEX 00, as other readers
    // take it.
    static bool Indexed(PendingTrack& t) {
        if (!t.hasIndex1 && t.hasIndex0) {
            t.hasIndex1 = true;
            t.index1 = t.index0;
            t.index1File = t.file;
        }
        return t.hasIndex1;
    }

    // A position counts just for the file it was read in. The start value -1 matches no file, and
    // a new FILE line makes the old position lapse.
    bool HasPosition() const { return positionFile_ == (int)files_.size() - 1; }
    uint32_t LastPosition() const { return HasPosition() ? lastPosition_ : 0; }

    bool GapLine(const std::string& cmd, const std::vector<std::string>& w, std::string& error) {
        if (tracks_.empty()) return LineFail(error, cmd + " before any TRACK");
        uint32_t len;
        if (w.size() != 2 || !ParseMsf(w[1], len)) return LineFail(error, cmd + " needs a time mm:ss:ff");
        PendingTrack& t = tracks_.back();
        if (cmd == "PREGAP") {
            // The gap goes in ahead of the track's first stored sector, so it has to be known
            // before any index. If PREGAP is repeated, the last one holds.
            if (t.lastIndex >= 0) return LineFail(error, "PREGAP after an INDEX");
            t.pregap = len;
        } else {
            if (!t.hasIndex1) return LineFail(error, "POSTGAP before INDEX 01");
            t.postgap = len;
        }
        return true;
    }

    // Appends sectors from up to, but not including, to of a file at the current end of the disc.
    // An empty range adds no segment, which keeps the segments' starts strictly rising, as the
    // binary searches in ReadRaw and ReadRawRange need.
    void AddStored(int source, uint32_t from, uint32_t to) {
        if (to > from) disc_.segments_.push_back(Disc::Segment{pos_, to - from, files_[source].source, from});
        pos_ += to - from;
    }
    void AddGap(uint32_t length) {
        // Source -1 marks a gap with no file behind it; the readers return zeros for it.
        if (length) disc_.segments_.push_back(Disc::Segment{pos_, length, -1, 0});
        pos_ += length;
    }

    // Lays the files end to end on the disc, gaps inserted where the tracks
    // ask for them; a file's sectors before its first track's first index
    // belong to the track before.
    bool Finish(std::string& error) {
        if (tracks_.empty()) return Fail(error, "cue sheet " + path_ + " has no TRACK");
        if (!fileUsed_) return Fail(error, "cue sheet " + path_ + ": file " + files_.back().name + " holds no track");
        if (!Indexed(tracks_.back()))
            return Fail(error, "cue sheet " + path_ + ": track " + std::to_string(tracks_.back().number) +
                                   " has no INDEX 01 or 00");
        size_t next = 0;
        for (size_t f = 0; f < files_.size(); f++) {
            uint32_t cursor = 0;
            if (next > 0 && tracks_[next - 1].index1File == (int)f && tracks_[next - 1].file != (int)f)
                disc_.tracks_[next - 1].start = pos_ + tracks_[next - 1].index1;
            for (; next < tracks_.size() && tracks_[next].file == (int)f; next++) {
                PendingTrack& t = tracks_[next];
                uint32_t first = t.hasIndex0 ? t.index0 : t.index1;
                AddStored((int)f, cursor, first);
                cursor = first;
                if (next > 0) AddGap(tracks_[next - 1].postgap);
                uint32_t regionStart = next == 0 ? 0 : pos_;  // sectors ahead of track 1 are its pregap
                AddGap(t.pregap);
                uint32_t start = t.index1File == (int)f ? pos_ + (t.index1 - first) : UINT32_MAX;  // set with its file
                disc_.tracks_.push_back(DiscTrack{t.number, t.mode, regionStart, start, t.title, t.performer});
            }
            AddStored((int)f, cursor, files_[f].sectors);
        }
        AddGap(tracks_.back().postgap);
        disc_.leadOut_ = pos_;
        if (pos_ + kLeadInFrames >= kMaxDiscFrames) return Fail(error, "cue sheet " + path_ + " is longer than 99:59:74");
        return true;
    }

    Disc& disc_;
    std::string path_;
    int line_ = 0;
    std::vector<PendingFile> files_;
    bool fileUsed_ = false;  // a TRACK or INDEX line lies in the latest file
    std::vector<PendingTrack> tracks_;
    // Holds for the file in positionFile_ alone; read it through LastPosition.
    uint32_t lastPosition_ = 0;
    int positionFile_ = -1;
    // The next free sector on the disc, moved on by AddStored and AddGap as Finish works.
    uint32_t pos_ = 0;
};

// The disc owns its descriptors from the moment FileLine stores them, also when the sheet fails
// later.
Disc::~Disc() {
    for (Source& s : sources_)
        if (s.fd >= 0) close(s.fd);
}

std::unique_ptr<Disc> Disc::OpenCue(const std::string& path, std::string& error) {
    std::unique_ptr<Disc> disc(new Disc());
    CueReader reader(*disc, path);
    // On failure the partly built disc is destroyed here, which closes the image files opened so
    // far.
    if (!reader.Read(error)) return nullptr;
    return disc;
}

std::unique_ptr<Disc> Disc::Open(const std::string& source, std::string& error) {
    // An empty drive is a disc object without tracks; a null result is kept for errors.
    if (source == "none") return std::unique_ptr<Disc>(new Disc());
    if (source == "demo") {
        std::string path = DemoDiscPath();
        if (!IsFile(path)) {
            error = "the demo disc " + path + " is missing (it is made by the build)";
            return nullptr;
        }
        return OpenCue(path, error);
    }
    return OpenCue(source, error);
}

// The tracks lie in order of their regions, so the last one that begins at or before the sector is
// the right one. A pregap thus belongs to the track it precedes. Null means the lead-out or
// beyond.
const DiscTrack* Disc::TrackAt(uint32_t sector) const {
    if (sector >= leadOut_) return nullptr;
    const DiscTrack* found = nullptr;
    for (const DiscTrack& t : tracks_)
        if (t.regionStart <= sector) found = &t;
    return found;
}

bool Disc::ReadRaw(uint32_t sector, uint8_t* out) const {
    if (sector >= leadOut_) return false;
    auto it = std::upper_bound(segments_.begin(), segments_.end(), sector,
                               [](uint32_t s, const Segment& seg) { return s < seg.start; });
    memset(out, 0, kRawSectorBytes);
    if (it == segments_.begin()) return true;
    const Segment& seg = *(it - 1);
    if (seg.source < 0 || sector >= seg.start + seg.length) return true;
    const Source& src = sources_[seg.source];
    uint64_t at = (seg.sector + (sector - seg.start)) * (uint64_t)src.sectorBytes;
    uint64_t n = std::min<uint64_t>(src.sectorBytes, src.dataBytes - at);  // a file's last sector is padded
    uint8_t* data = out;
    if (src.sectorBytes != kRawSectorBytes) {
        // An image of user data only: the drive's raw sector adds the sync
        // pattern and the header (address and mode) in front of it; the
        // error correction bytes after it stay zero.
        WriteDataSectorHeader(sector, src.sectorBytes == kCookedSectorBytes ? 1 : 2, out);
        data = out + kDataSectorHeaderBytes;
    }
    ReadSource(src, at, data, n);
    return true;
}

void Disc::ReadSource(const Source& src, uint64_t at, uint8_t* out, uint64_t n) const {
    if (src.audio) {
        std::string why;
        if (!src.audio->Read(at / 4, n / 4, out, why)) MachineError("the audio file " + src.path + ": " + why);
        return;
    }
    ssize_t got = pread(src.fd, out, (size_t)n, (off_t)at);
    if (got != (ssize_t)n) MachineError("the disc image " + src.path + " became unreadable");
}

bool Disc::ReadRawRange(uint32_t first, uint32_t count, uint8_t* out) const {
    bool inside = true;
    while (count > 0) {
        uint32_t sector = first, run = 1;
        auto it = std::upper_bound(segments_.begin(), segments_.end(), sector,
                                   [](uint32_t s, const Segment& seg) { return s < seg.start; });
        const Segment* seg = it != segments_.begin() ? &*(it - 1) : nullptr;
        if (sector < leadOut_ && seg && seg->source >= 0 && sector < seg->start + seg->length &&
            sources_[seg->source].sectorBytes == kRawSectorBytes) {
            // Raw sectors the file holds one after the other: one read.
            const Source& src = sources_[seg->source];
            uint64_t at = (seg->sector + (sector - seg->start)) * (uint64_t)kRawSectorBytes;
            run = std::min({count, seg->start + seg->length - sector, leadOut_ - sector});
            if (at >= src.dataBytes) {
                run = 1;
                ReadRaw(sector, out);  // as it reads such a sector
            } else {
                run = (uint32_t)std::min<uint64_t>(run, (src.dataBytes - at + kRawSectorBytes - 1) / kRawSectorBytes);
                uint64_t n = std::min<uint64_t>((uint64_t)run * kRawSectorBytes, src.dataBytes - at);  // a file's last sector is padded
                ReadSource(src, at, out, n);
                memset(out + n, 0, (size_t)((uint64_t)run * kRawSectorBytes - n));
            }
        } else if (!ReadRaw(sector, out)) {
            memset(out, 0, kRawSectorBytes);
            inside = false;
        }
        first += run;
        count -= run;
        out += (size_t)run * kRawSectorBytes;
    }
    return inside;
}

uint32_t Disc::HeldBytes(uint32_t sector) const {
    auto it = std::upper_bound(segments_.begin(), segments_.end(), sector,
                               [](uint32_t s, const Segment& seg) { return s < seg.start; });
    if (sector >= leadOut_ || it == segments_.begin()) return kRawSectorBytes;
    const Segment& seg = *(it - 1);
    if (seg.source < 0 || sector >= seg.start + seg.length) return kRawSectorBytes;
    const Source& src = sources_[seg.source];
    uint64_t at = (seg.sector + (sector - seg.start)) * (uint64_t)src.sectorBytes;
    if (at + src.sectorBytes <= src.dataBytes) return kRawSectorBytes;
    // Images of user data only lack the raw sector's 16 bytes of sync and
    // header, which the drive makes itself.
    uint32_t front = src.sectorBytes == kRawSectorBytes ? 0 : 16;
    return front + (uint32_t)(at < src.dataBytes ? src.dataBytes - at : 0);
}

std::string DemoDiscPath() {
    char exe[PATH_MAX];
    // readlink does not end its result with a zero, so one byte is kept free for it.
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::string beside;
    if (n > 0) {
        exe[n] = 0;
        beside = DirectoryOf(exe) + "/demo/demo.cue";
        if (IsFile(beside)) return beside;
    }
#ifdef VPC_DEMO_CUE
    if (IsFile(VPC_DEMO_CUE)) return VPC_DEMO_CUE;
#endif
    // The path is returned even when no such file exists, so that Open can name the place it
    // looked in.
    return beside.empty() ? std::string("demo/demo.cue") : beside;
}

// Turns a list such as "E:,d" into sorted drive numbers counted from A as 0, here 3 and 4.
std::vector<uint8_t> CdDriveNumbers() {
    std::string list = Setting("VPC_CD_DRIVES", "D");
    std::vector<uint8_t> drives;
    size_t at = 0;
    // The comparison includes the end of the list, so an empty list or a trailing comma yields an
    // empty item, which is refused below.
    while (at <= list.size()) {
        size_t comma = list.find(',', at);
        if (comma == std::string::npos) comma = list.size();
        std::string item = list.substr(at, comma - at);
        while (!item.empty() && item.back() == ':') item.pop_back();
        // An item that is not a single character becomes 0, which fails the range test and is
        // reported with the item as written.
        char c = item.size() == 1 ? item[0] : 0;
        if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
        if (c < 'D' || c > 'Z' || c == 'P')  // C: and P: are the host's directories
            MachineError("VPC_CD_DRIVES: '" + item + "' is not a drive letter from D to Z other than P");
        uint8_t drive = (uint8_t)(c - 'A');
        if (std::find(drives.begin(), drives.end(), drive) != drives.end())
            MachineError(std::string("VPC_CD_DRIVES: drive ") + c + ": is named twice");
        drives.push_back(drive);
        at = comma + 1;
    }
    std::sort(drives.begin(), drives.end());  // MSCDEX hands out letters in order
    return drives;
}

}  // namespace vpc
