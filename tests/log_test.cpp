/*
 * Tests the diagnostic log from the stamping stream down to the sinks. Text goes into a
 * DebugStream, which adds date lines, stamps and indentation, then through a SplitStream, which
 * copies it to the attached sinks. Most tests replace the clock with a settable time, so the
 * output can be compared to the last character. The final test uses the log shared by the whole
 * program and therefore detaches its file and sink again.
 */
#include <gtest/gtest.h>
#include <cstdio>
#include <fstream>
#include <iomanip>
#include <sstream>
#include <string>
#include <thread>
#include "diag/log.h"

namespace {
// Shared by all tests here, so each one that uses the fake clock sets it before it logs.
TimeValue fakeNow;
TimeValue fakeClock() { return fakeNow; }

// 2024-03-15 09:30:00 UTC
constexpr int32_t minute0930 = 1710495000;

// The order of the members matters: they are destroyed in reverse, so the log goes first and the
// splitter can still hand its remaining bytes to a living sink.
struct Fixture {
    std::ostringstream sink;
    SplitStream split;
    DebugStream log{&split};
    Fixture() {
        split.addSink(&sink);
        log.buffer().setStampClock(&fakeClock);
    }
};
}  // namespace

TEST(DebugStream, DateLinesAndStampsFollowTheMinute) {
    Fixture f;
    // A stamp is two digits of seconds and three of milliseconds: 5 s and 123000000 ns give 05123.
    fakeNow = TimeValue(minute0930 + 5, 123000000);
    f.log << "good to go" << std::endl;
    fakeNow = TimeValue(minute0930 + 59, 999000000);
    f.log << "late" << std::endl;
    // Second 60 belongs to the next minute, so a new date line comes first; second 59 above needed
    // none.
    fakeNow = TimeValue(minute0930 + 60, 10000000);
    f.log << "next" << std::endl;
    fakeNow = TimeValue(minute0930 + 120, 0);
    f.log << std::endl;
    EXPECT_EQ(f.sink.str(),
              "2024/03/15 09:30:00\n"
              " 05123 good to go\n"
              " 59999 late\n"
              "2024/03/15 09:31:00\n"
              " 00010 next\n"
              "2024/03/15 09:32:00\n"
              " 00000 \n");
}

TEST(DebugStream, FirstCharacterStampsAtItsOwnTime) {
    Fixture f;
    fakeNow = TimeValue(minute0930 + 1, 0);
    f.log << "x";
    fakeNow = TimeValue(minute0930 + 2, 0);
    f.log << "y" << std::endl;
    EXPECT_EQ(f.sink.str(), "2024/03/15 09:30:00\n 01000 xy\n");
}

// CR LF counts as one line end, and CR LF LF as one too, while two plain LF keep an empty line.
// Continuation lines start with seven blanks, the width of a stamp and the blanks around it. Tabs
// and bytes from 0x80 up become underscores.
TEST(DebugStream, LineEndsBecomeContinuationLines) {
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"a\nb", " 00000 a\n       b\n"},
        {"a\r\nb", " 00000 a\n       b\n"},
        {"a\r\n\nb", " 00000 a\n       b\n"},
        {"a\n\nb", " 00000 a\n       \n       b\n"},
        {"a\r\n\r\nb", " 00000 a\n       \n       b\n"},
        {"t\tab\x80\xff", " 00000 t_ab__\n"},
    };
    for (const Case& c : cases) {
        Fixture f;
        fakeNow = TimeValue(minute0930, 0);
        f.log << "";
        f.log.flush();  // first flush: date line and a lone stamp
        // Drops the date line, so that the expected texts need only hold what follows; the flush
        // has made a new stamp due.
        f.sink.str("");
        f.log << c.text << std::endl;
        EXPECT_EQ(f.sink.str(), c.expected) << "for " << c.text;
    }
}

// A flush makes a stamp due for the next character but does not break the line, so 00007 lands in
// the middle of it.
TEST(DebugStream, FlushWithoutLineEndKeepsTheOutputLine) {
    Fixture f;
    fakeNow = TimeValue(minute0930, 0);
    f.log << "one" << std::flush;
    fakeNow = TimeValue(minute0930, 7000000);
    f.log << "two" << std::endl;
    f.log << std::flush;  // a stamp is due: written alone
    EXPECT_EQ(f.sink.str(), "2024/03/15 09:30:00\n 00000 one 00007 two\n 00007 ");
}

// Running out of buffer is not a flush: the 10000 characters must come out with no second stamp
// among them.
TEST(DebugStream, LongLineIsHandedOnInPiecesUnderOneStamp) {
    Fixture f;
    fakeNow = TimeValue(minute0930, 0);
    const std::string text(10000, 'q');
    f.log << text << std::endl;
    EXPECT_EQ(f.sink.str(), "2024/03/15 09:30:00\n 00000 " + text + "\n");
}

// std::hex is set once and stays on the stream, so the second 255 is also written as ff.
TEST(DebugStream, FormatFlagsOfTheTargetAreKept) {
    Fixture f;
    fakeNow = TimeValue(minute0930, 0);
    f.log << std::hex << 255 << std::endl;
    f.log << 255 << std::endl;
    EXPECT_EQ(f.sink.str(), "2024/03/15 09:30:00\n 00000 ff\n 00000 ff\n");
}

TEST(SplitStream, SinksGetEveryByteInOrder) {
    std::ostringstream a, b;
    SplitStream split;
    split.addSink(&a);
    split.addSink(&b);
    // A sink added twice gets the bytes twice, and one removal takes out both entries, so the next
    // removal finds nothing.
    split.addSink(&a);
    split << "xy" << std::flush;
    EXPECT_EQ(a.str(), "xyxy");
    EXPECT_EQ(b.str(), "xy");
    EXPECT_TRUE(split.removeSink(&a));
    EXPECT_FALSE(split.removeSink(&a));
    split << "z" << std::flush;
    EXPECT_EQ(a.str(), "xyxy");
    EXPECT_EQ(b.str(), "xyz");
    std::ostringstream failing;
    // A stream already in a failed state must not keep the sinks before and after it from getting
    // their bytes.
    failing.setstate(std::ios::badbit);
    split.addSink(&failing);
    split.addSink(&a);
    split << "w" << std::flush;
    EXPECT_EQ(b.str(), "xyzw");
    EXPECT_EQ(a.str(), "xyxyw");
}

TEST(SplitStream, NoSinksDropsBytesAndDestructionHandsOverTheRest) {
    // Declared outside the inner block because the splitter's destructor still writes "kept" to
    // it.
    std::ostringstream a;
    {
        SplitStream split;
        split << "dropped" << std::flush;
        split.addSink(&a);
        split << "kept";
    }
    EXPECT_EQ(a.str(), "kept");
}

TEST(HexDump, LowercasePairsSeparatedByBlanks) {
    const unsigned char bytes[] = {0x41, 0x00, 0x7F, 0xAB};
    std::ostringstream out;
    // The closing 10 shows that the dump leaves the stream in decimal; in hex it would read a. A
    // length of 0 writes nothing, not even a blank.
    out << std::dec << HexDump{bytes, 3} << '|' << HexDump{bytes, 0} << '|' << HexDump{bytes + 3, 1} << '|' << 10;
    EXPECT_EQ(out.str(), "41 00 7f||ab|10");
}

TEST(DebugStream, LinesFromTwoThreadsNeverInterleave) {
    std::ostringstream sink;
    SplitStream split;
    split.addSink(&sink);
    DebugStream log(&split);
    log.buffer().setStampClock(&fakeClock);
    // Set before the threads start and only read by them, so it needs no lock; the standing time
    // also means a single date line.
    fakeNow = TimeValue(minute0930, 0);
    auto writer = [&log](char c) {
        // The line end inside the message makes two output lines, which must stay together as one
        // unit.
        for (int i = 0; i < 2000; ++i) logLineTo(log, std::string(30, c), " ", i, "\n", std::string(5, c));
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    std::istringstream lines(sink.str());
    std::string line;
    int stamped = 0;
    std::getline(lines, line);  // date line
    // Lines are read in pairs: the letter at position 7, right after the stamp, tells which thread
    // wrote the first, and the continuation must carry the same one. Two threads of 2000 messages
    // give 4000 pairs.
    while (std::getline(lines, line)) {
        ASSERT_EQ(line.substr(0, 7), " 00000 ");
        const char c = line[7];
        EXPECT_EQ(line.substr(7, 30), std::string(30, c));
        ASSERT_TRUE(std::getline(lines, line));
        EXPECT_EQ(line, "       " + std::string(5, c));
        ++stamped;
    }
    EXPECT_EQ(stamped, 4000);
}

TEST(LogFile, SetLogFileAttachesAndNullDetaches) {
    const char* name = "log_test_file.log";
    std::ostringstream console;
    addSink(&console);
    setLogFile(u"log_test_file.log");
    logLine("first ", 1);
    setLogFile(nullptr);
    logLine("second");
    // The shared log outlives this test, so the local stream must be taken out before it is
    // destroyed.
    EXPECT_TRUE(removeSink(&console));
    std::ifstream in(name);
    std::stringstream content;
    content << in.rdbuf();
    EXPECT_NE(content.str().find("first 1"), std::string::npos);
    EXPECT_EQ(content.str().find("second"), std::string::npos);
    EXPECT_NE(console.str().find("second"), std::string::npos);
    // Closed first, because Windows does not remove a file that is still open this way.
    in.close();
    std::remove(name);
}
