// Broken cue sheets, images and drive settings: the machine refuses each
// with one clear line and exit code 3, before the program runs; it never
// crashes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "fixtures.h"
#include "harness.h"

namespace {

// One row pairs a refused input with the error it must give. Two tests share the type but read cue
// differently: the kBad loop treats text without a leading '@' as the contents of a sheet and
// writes it out, while the test of wrongly named files takes cue as a path below its temporary
// directory and knows no '@'.
struct BadDisc {
    // An empty string is a valid row in kBad: its first character is the terminating NUL, not '@',
    // so a sheet of zero bytes gets written and run.
    const char* cue;       // the sheet, or a name of a file in the fixture directory with '@' before it
    // The letters DIR stand for the temporary directory, whose name is known only at run time. In
    // kBad a text that starts with "line " also gets the sheet's name put before it, so such rows
    // leave it out.
    const char* message;   // what the error line says after "vpc: drive D: "
};

// Files beside the sheets: ok.bin (10 sectors), empty.bin, ok.wav, broken
// audio files, and three named pipes (a sheet and two images).
const BadDisc kBad[] = {
    {"@missing.cue", "cannot open the cue sheet DIR/missing.cue (No such file or directory)"},
    {"@pipe.cue", "cannot open the cue sheet DIR/pipe.cue (not a regular file)"},
    {"", "cue sheet DIR/t.cue has no TRACK"},
    {"REM only remarks\n", "cue sheet DIR/t.cue has no TRACK"},
    {"FILE gone.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", "line 1: cannot open the image file gone.bin"},
    {"FILE pipe.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", "line 1: cannot open the image file pipe.bin"},
    {"FILE /dev/zero BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", "line 1: cannot open the image file /dev/zero"},
    {"FILE pipe.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", "line 1: cannot open the image file pipe.wav"},
    {"FILE empty.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", "line 1: empty.bin holds no audio"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:10\n",
     "line 3: INDEX 01 lies past the end of ok.bin (truncated image?)"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nINDEX 01 01:00:00\n",
     "line 5: INDEX 01 lies past the end of ok.bin (truncated image?)"},
    {"FILE \"ok.bin BINARY\nTRACK 01 AUDIO\n", "line 1: unterminated quoted name"},
    {"FILE ok.bin\nTRACK 01 AUDIO\n", "line 1: FILE needs a name and a type"},
    {"TRACK 01 AUDIO\nINDEX 01 00:00:00\n", "line 1: TRACK before any FILE"},
    {"FILE ok.bin BINARY\nINDEX 01 00:00:00\n", "line 2: INDEX before any TRACK"},
    {"FILE ok.bin BINARY\nPREGAP 00:02:00\n", "line 2: PREGAP before any TRACK"},
    {"FILE ok.bin BINARY\nTRACK 01 CDG\n", "line 2: unsupported track mode CDG"},
    {"FILE ok.bin BINARY\nTRACK 01 MODE1/2048\nINDEX 01 00:00:00\nTRACK 02 AUDIO\n",
     "line 4: track 2 is AUDIO, but the sectors of ok.bin are 2048 bytes"},
    {"FILE ok.wav WAVE\nTRACK 01 MODE1/2048\n", "line 2: an audio file holds 2352-byte sectors, not MODE1/2048"},
    {"FILE ok.bin BINARY\nTRACK 00 AUDIO\n", "line 2: TRACK needs a number from 1 to 99 and a mode"},
    {"FILE ok.bin BINARY\nTRACK 100 AUDIO\n", "line 2: TRACK needs a number from 1 to 99 and a mode"},
    {"FILE ok.bin BINARY\nTRACK 1\n", "line 2: TRACK needs a number from 1 to 99 and a mode"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nTRACK 03 AUDIO\n", "line 4: track 3 does not follow track 1"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nTRACK 02 AUDIO\n", "line 3: track 1 has no INDEX 01 or 00"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nINDEX 00 00:00:00\nTRACK 02 AUDIO\n",
     "cue sheet DIR/t.cue: track 2 has no INDEX 01 or 00"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\n", "cue sheet DIR/t.cue: track 1 has no INDEX 01 or 00"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:60:00\n",
     "line 3: bad time 00:60:00 (mm:ss:ff, ss below 60, ff below 75)"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:75\n",
     "line 3: bad time 00:00:75 (mm:ss:ff, ss below 60, ff below 75)"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 0:-1:00\n",
     "line 3: bad time 0:-1:00 (mm:ss:ff, ss below 60, ff below 75)"},
    // Fields that would wrap around 32 bits, and fields too many or too few.
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 4294967296:00:00\n",
     "line 3: bad time 4294967296:00:00 (mm:ss:ff, ss below 60, ff below 75)"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:4294967296:00\n",
     "line 3: bad time 00:4294967296:00 (mm:ss:ff, ss below 60, ff below 75)"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:4294967301\n",
     "line 3: bad time 00:00:4294967301 (mm:ss:ff, ss below 60, ff below 75)"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nPREGAP 100:00:00\nINDEX 01 00:00:00\n", "line 3: PREGAP needs a time mm:ss:ff"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00:00\n",
     "line 3: bad time 00:00:00:00 (mm:ss:ff, ss below 60, ff below 75)"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00::00\n",
     "line 3: bad time 00::00 (mm:ss:ff, ss below 60, ff below 75)"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nINDEX 01\n", "line 3: INDEX needs a number and a time"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nINDEX 02 00:00:00\n", "line 3: the first INDEX of a track must be 00 or 01"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:05\nINDEX 01 00:00:06\n", "line 4: INDEX 01 out of order"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nINDEX 00 00:00:05\nINDEX 01 00:00:04\n",
     "line 4: INDEX 01 lies before the previous one"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:05\nTRACK 02 AUDIO\nINDEX 01 00:00:05\n",
     "line 5: INDEX 01 lies before the previous one"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nPREGAP 00:02:00\n", "line 4: PREGAP after an INDEX"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nPOSTGAP 00:02:00\n", "line 3: POSTGAP before INDEX 01"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nPLAY LOUD\n", "line 4: unknown command PLAY"},
    {"FILE ok.bin BINARY\nFILE ok.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n", "line 2: file ok.bin holds no track"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nFILE ok.bin BINARY\n",
     "cue sheet DIR/t.cue: file ok.bin holds no track"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\nFILE ok.wav WAVE\nINDEX 02 00:00:00\n",
     "line 5: INDEX 02 of track 1 in another file"},
    {"FILE ok.bin BINARY\nTRACK 01 AUDIO\nPREGAP 99:59:00\nINDEX 01 00:00:00\n", "cue sheet DIR/t.cue is longer than 99:59:74"},
    {"FILE ok.bin WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
     "line 1: ok.bin is no audio file libsndfile reads (Format not recognised.)"},
    // A float format of 16 bits is none.
    {"FILE float.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
     "line 1: float.wav is no audio file libsndfile reads (Unspecified internal error.)"},
    {"FILE xfloat.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
     "line 1: xfloat.wav is no audio file libsndfile reads (Unspecified internal error.)"},
    // Chunk lengths of FFFFFFF7h and FFFFFFF8h once wrapped a reader back
    // onto the same chunk for ever.
    {"FILE loop7.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
     "line 1: loop7.wav is no audio file libsndfile reads (Error in WAV file. No 'data' chunk marker.)"},
    {"FILE loop8.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
     "line 1: loop8.wav is no audio file libsndfile reads (Error in WAV file. No 'data' chunk marker.)"},
    {"FILE head.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
     "line 1: head.wav is no audio file libsndfile reads (Error in WAV file. No 'data' chunk marker.)"},
    {"FILE slow.wav WAVE\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
     "line 1: slow.wav has a sample rate of 100 Hz, not 8000 to 768000"},
    {"FILE ok.bin XA\nTRACK 01 AUDIO\n", "line 1: unsupported file type XA"},
};

// Puts to in place of every from and returns the changed copy; the caller's string stays as it
// was. from must not be empty, because find would then match at every position and the loop would
// not end.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
    // The search resumes behind the inserted text, so a replacement that itself contains from is
    // not replaced again. With "DIR/a" and "/t/DIR", the first match is at 0, at then moves to 6,
    // and the search goes on at "/a".
    for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
    return s;
}

}  // namespace

// The fixture files are made once, then every row of kBad gets its own run of the machine. File
// names in the table must match those made here, except missing.cue and gone.bin, which have to
// stay absent for their rows to hold.
TEST(CueSheets, BrokenSheetsAndImagesAreOneLineMachineErrors) {
    std::string dir = harness::TempDir();
    // Ten sectors are numbered 0 to 9, so INDEX 01 00:00:10 in the table is the first time past
    // the end. The times 00:00:04 to 00:00:06 lie inside the file, which lets their rows reach the
    // checks on index order.
    fixtures::WriteBin(dir + "/ok.bin", 1, 10);
    // The file exists but has no sectors, so opening it succeeds and the refusal has to come from
    // its length.
    fixtures::WriteBin(dir + "/empty.bin", 1, 0);
    fixtures::WriteWav(dir + "/ok.wav", 2, 4, 0);
    fixtures::WaveFormat f;
    // Format tag 3 means IEEE float in a WAVE header. The other fields keep their defaults, so the
    // tag is the one thing that differs from ok.wav's format.
    f.format = 3;
    fixtures::WriteWav(dir + "/float.wav", 2, 4, 0, f);
    // Starting again from the defaults drops the float tag; otherwise slow.wav could be refused
    // for its format before its sample rate was looked at.
    f = fixtures::WaveFormat();
    f.rate = 100;
    fixtures::WriteWav(dir + "/slow.wav", 2, 4, 0, f);
    // The length 12 is given because the text contains NULs: without it the string would end after
    // five bytes. The RIFF size of 4 covers just the word WAVE, so the header agrees with itself
    // but no chunk follows.
    fixtures::WriteFile(dir + "/head.wav", std::string("RIFF\x04\0\0\0WAVE", 12));
    f = fixtures::WaveFormat();
    // The same float tag as in float.wav, this time in the extensible form of the header.
    f.extensible = true;
    f.format = 3;
    fixtures::WriteWav(dir + "/xfloat.wav", 2, 4, 0, f);
    // The chunk length is FFFFFFF7h, low byte first. It is odd, so a reader adds one pad byte,
    // then 8 for the chunk's header: FFFFFFF7h + 1 + 8 is 2^32, which is 0 in 32 bits, a step of
    // no bytes at all.
    fixtures::WriteFile(dir + "/loop7.wav", std::string("RIFF\x20\0\0\0WAVEJUNK\xF7\xFF\xFF\xFF", 20) + std::string(64, 'x'));
    std::string wav = harness::ReadFile(dir + "/ok.wav");
    // With a format chunk of 16 bytes, the first 36 bytes are the RIFF header (12) and that whole
    // chunk (8 + 16), so LIST stands where the data chunk would begin. FFFFFFF8h is even and needs
    // no pad byte: adding the 8 header bytes already gives 2^32.
    fixtures::WriteFile(dir + "/loop8.wav", wav.substr(0, 36) + std::string("LIST\xF8\xFF\xFF\xFF", 8) + std::string(64, 'x'));
    // Named pipes in place of images: held open here for writing, so that a
    // reader that opened one would block reading rather than opening.
    ASSERT_EQ(mkfifo((dir + "/pipe.bin").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((dir + "/pipe.wav").c_str(), 0644), 0);
    ASSERT_EQ(mkfifo((dir + "/pipe.cue").c_str(), 0644), 0);
    // On Linux O_RDWR opens a pipe at once. O_WRONLY with O_NONBLOCK would fail here, since no
    // reader has the pipe open yet.
    int pipeBin = open((dir + "/pipe.bin").c_str(), O_RDWR | O_NONBLOCK);
    int pipeWav = open((dir + "/pipe.wav").c_str(), O_RDWR | O_NONBLOCK);
    int pipeCue = open((dir + "/pipe.cue").c_str(), O_RDWR | O_NONBLOCK);
    for (const BadDisc& c : kBad) {
        std::string cue = c.cue[0] == '@' ? dir + "/" + (c.cue + 1) : dir + "/t.cue";
        // Rows share the one name t.cue, so the sheet has to be rewritten before each run; rows
        // with '@' leave it alone.
        if (c.cue[0] != '@') fixtures::WriteFile(cue, c.cue);
        harness::Outcome o = harness::RunVessiko("", {{"VPC_CD", cue}});
        // DIR is filled in before the sheet's name is added below, so the real path in that prefix
        // is never searched for the letters DIR.
        std::string message = Replace(c.message, "DIR", dir);
        if (message.compare(0, 5, "line ") == 0) message = "cue sheet " + dir + "/t.cue " + message;
        // EXPECT instead of ASSERT lets the remaining rows run and the pipes get closed after a
        // mismatch; the sheet's text in the output tells which row failed.
        EXPECT_EQ(o.exitCode, 2003) << c.cue;
        // Comparing the whole error output also catches a second message or a missing line end.
        EXPECT_EQ(o.errors, "vpc: drive D: " + message + "\n") << c.cue;
        // An empty console shows that the program had printed nothing when the machine refused the
        // disc.
        EXPECT_EQ(o.console, "") << c.cue;
    }
    // The pipes stay open until the last run is over, because rows throughout the table may name
    // them.
    close(pipeBin);
    close(pipeWav);
    close(pipeCue);
}

// A disc image, an audio file or a directory named in place of the cue
// sheet: the line says what was named and which sheet to name instead.
TEST(CueSheets, ANameThatIsNoCueSheetSaysWhichSheetToName) {
    std::string dir = harness::TempDir();
    fixtures::WriteBin(dir + "/album.bin", 1, 10);
    // The sheet names its image in other letter case than the file on disk, so finding it as the
    // sheet for album.bin takes a comparison that ignores case. It must also stay the one sheet
    // directly in this directory, or the row for "." would get another answer.
    fixtures::WriteFile(dir + "/Album.cue", "REM ripped\nFILE \"ALBUM.BIN\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n");
    // No sheet lists this image, so its row expects the advice to write one instead of the name of
    // an existing sheet.
    fixtures::WriteBin(dir + "/other.bin", 1, 3);
    fixtures::WriteWav(dir + "/song.wav", 2, 4, 0);
    fixtures::WriteSparse(dir + "/big.img", 3u << 20);  // no NUL-free text that large is a sheet
    for (const char* sub : {"/empty", "/one", "/many"}) ASSERT_EQ(mkdir((dir + sub).c_str(), 0755), 0);
    // An empty sheet is enough here: the expected message names the file found in the directory
    // and says nothing about its contents.
    fixtures::WriteFile(dir + "/one/disc.cue", "");
    // Four sheets are one more than the message names, which brings out the closing "...". b.CUE
    // must count as a sheet and notes.txt must not. The names are expected in alphabetical order,
    // which a directory listing does not promise by itself.
    for (const char* name : {"a.cue", "b.CUE", "c.cue", "d.cue", "notes.txt"}) fixtures::WriteFile(dir + "/many/" + name, "");
    const BadDisc cases[] = {
        {"album.bin", "DIR/album.bin is a disc image or an audio file, not a cue sheet; the cue sheet that lists it is "
                      "DIR/Album.cue"},
        {"other.bin", "DIR/other.bin is a disc image or an audio file, not a cue sheet; name the cue sheet that lists it "
                      "(none beside it does; DIR/other.cue with FILE \"other.bin\" BINARY would)"},
        {"song.wav", "DIR/song.wav is a disc image or an audio file, not a cue sheet; name the cue sheet that lists it "
                     "(none beside it does; DIR/song.cue with FILE \"song.wav\" WAVE would)"},
        {"big.img", "DIR/big.img is a disc image or an audio file, not a cue sheet; name the cue sheet that lists it "
                    "(none beside it does; DIR/big.cue with FILE \"big.img\" BINARY would)"},
        {"empty/", "DIR/empty/ is a directory, not a cue sheet, and holds no cue sheet (.cue)"},
        {"one", "DIR/one is a directory, not a cue sheet; the cue sheet in it is DIR/one/disc.cue"},
        {"one/", "DIR/one/ is a directory, not a cue sheet; the cue sheet in it is DIR/one/disc.cue"},
        {"many", "DIR/many is a directory, not a cue sheet; name one of its cue sheets: a.cue, b.CUE, c.cue, ..."},
        {".", "DIR/. is a directory, not a cue sheet; the cue sheet in it is DIR/./Album.cue"},
    };
    for (const BadDisc& c : cases) {
        // The name is joined as it stands, so a trailing slash reaches the machine. "one" and
        // "one/" must both lead to DIR/one/disc.cue, without a doubled slash.
        harness::Outcome o = harness::RunVessiko("", {{"VPC_CD", dir + "/" + c.cue}});
        EXPECT_EQ(o.exitCode, 2003) << c.cue;
        EXPECT_EQ(o.errors, "vpc: drive D: " + Replace(c.message, "DIR", dir) + "\n") << c.cue;
    }
}

// Every run changes a single setting, so the error can be traced to it. Apart from the first row
// no disc is named, which means these values must be refused even without one.
TEST(CueSheets, DriveSettingsOutsideTheirRangeAreMachineErrors) {
    struct Case {
        const char* name;
        const char* value;
        // Unlike in BadDisc, "drive D: " is part of the text here, because most of these errors
        // start with the setting's name instead of a drive.
        const char* message;
    };
    // The lists are tried with an empty last item ("D,") and an empty middle one ("5,,6"); both
    // must be reported as '' and not skipped. Numbers are tried both as unreadable text and as
    // values outside the range, such as 2000 where 1024 is the highest.
    const Case cases[] = {
        {"VPC_CD", "/nonexistent/x.cue", "drive D: cannot open the cue sheet /nonexistent/x.cue (No such file or directory)"},
        {"VPC_CD_DRIVES", "C", "VPC_CD_DRIVES: 'C' is not a drive letter from D to Z other than P"},
        {"VPC_CD_DRIVES", "D,", "VPC_CD_DRIVES: '' is not a drive letter from D to Z other than P"},
        {"VPC_CD_DRIVES", "D,D", "VPC_CD_DRIVES: drive D: is named twice"},
        {"VPC_CD_DRIVES", "DE", "VPC_CD_DRIVES: 'DE' is not a drive letter from D to Z other than P"},
        {"VPC_MSCDEX", "2", "VPC_MSCDEX: '2' is not a version such as 2.23, or absent"},
        {"VPC_MSCDEX", "two.1", "VPC_MSCDEX: 'two.1' is not a version such as 2.23, or absent"},
        {"VPC_CD_SPEED", "0", "VPC_CD_SPEED: '0' is not a number from 0.01 to 100"},
        {"VPC_CD_SPEED", "fast", "VPC_CD_SPEED: 'fast' is not a number from 0.01 to 100"},
        {"VPC_CD_JITTER", "-4", "VPC_CD_JITTER: '-4' is not BYTES[@PROBABILITY]"},
        {"VPC_CD_JITTER", "8@2", "VPC_CD_JITTER: the probability in '8@2' is not from 0 to 1"},
        {"VPC_CD_BAD", "5,,6", "VPC_CD_BAD: '' is not a sector number"},
        {"VPC_CD_BAD", "x", "VPC_CD_BAD: 'x' is not a sector number"},
        {"VPC_CD_PLAYING", "yes", "VPC_CD_PLAYING: 'yes' is not 0 or 1"},
        {"VPC_CD_CHANGED", "3x", "VPC_CD_CHANGED: '3x' is not N, unknown, unknown:N or swap"},
        {"VPC_CD_CHANGED", "unknown:", "VPC_CD_CHANGED: 'unknown:' is not N, unknown, unknown:N or swap"},
        {"VPC_CD_BUFFER", "2.5", "VPC_CD_BUFFER: '2.5' is not a whole number"},
        {"VPC_CD_BUFFER", "2000", "VPC_CD_BUFFER: '2000' is not a number from 0 to 1024"},
        {"VPC_CD_TAIL_BAD", "-1", "VPC_CD_TAIL_BAD: '-1' is not a number from 0 to 450000"},
        {"VPC_CD_DRIVERS", "two", "VPC_CD_DRIVERS: 'two' is not one or separate"},
        {"VPC_CD_SEEKING", "x", "VPC_CD_SEEKING: 'x' is not a number from 0 to 60000"},
    };
    for (const Case& c : cases) {
        harness::Outcome o = harness::RunVessiko("", {{c.name, c.value}});
        // Several rows share a setting, so the failure text needs the value as well as the name.
        EXPECT_EQ(o.exitCode, 2003) << c.name << "=" << c.value;
        EXPECT_EQ(o.errors, std::string("vpc: ") + c.message + "\n") << c.name << "=" << c.value;
    }
}
