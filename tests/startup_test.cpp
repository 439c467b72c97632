// The start-up both programs share, with a made-up port list, a test double port and a front end
// that records what it is asked to show.
#include <gtest/gtest.h>
#include <cstdio>
#include "app/settings_prompt.h"
#include "app/startup.h"
#include "diag/clock.h"
#include "fake_comm_device.h"
#include "log_capture.h"
#include "payload_fixtures.h"

namespace {

struct RecordingFrontEnd : StartupFrontEnd {
    std::vector<std::pair<StartupEnd, std::string>> reports;
    int picks = 0;
    bool pickPayloadFile(PayloadSet&) override {
        ++picks;
        return false;
    }
    void report(const StartupReport& r) override { reports.emplace_back(r.end, r.text()); }
};


struct NoWindow : UiChannel {
    void post(UiMessage) override {}
};
struct NoWait : EngineWaiter {
    Result wait(const WaitHandle*, int, TimeValue) override { return Failed; }
    int takeMessage(uint32_t&) override { return 0; }
};

struct Start {
    UpgradeSettings settings;
    CommandLineOptions options;
    PortList ports;
    PayloadSet payloads;
    FakeCommDevice port;
    DeviceLink link{port};
    NoWindow window;
    NoWait waiter;
    UpgradeEngine engine{port, link, payloads, settings, ports, [] { return monotonicNow(); }, window, waiter};
    RecordingFrontEnd frontEnd;
    StartupEnd run(std::vector<std::u16string> names, bool unlisted = false) {
        StartupContext context{settings, options, ports, payloads, port, link, engine, unlisted};
        // The system's list as this start-up's own ports name it.
        context.listPorts = [listed = std::move(names)](PortList& list) {
            list.clear();
            for (const auto& name : listed) list.append(name);
        };
        return runStartup(context, frontEnd);
    }
};

const std::string clockArchive = fixtures::writeFile(
    "startup_clock.qor", fixtures::makeArchive({{14, "F2.20", fixtures::pattern(1027, 1)}}));
const std::string gpsImage = fixtures::writeFile("startup_image.gps", fixtures::makeGpsImage(300));

}  // namespace

TEST(Startup, EarlyEndsAreReported) {
    {
        Start s;  // no serial port at all: before /t is looked at, as the desktop tool does it
        s.options.payloadPath = clockArchive;
        s.options.targetPort = "COM5";
        EXPECT_EQ(s.run({}), StartupEnd::NoPorts);
        ASSERT_EQ(s.frontEnd.reports.size(), 1u);
        EXPECT_EQ(s.frontEnd.reports[0].first, StartupEnd::NoPorts);
        EXPECT_FALSE(s.port.isOpen);
    }
    {
        Start s;  // the Linux tool may name a port no list shows
        s.options.payloadPath = clockArchive;
        s.options.targetPort = "/dev/ttyX9";
        EXPECT_EQ(s.run({}, true), StartupEnd::Ready);
        EXPECT_EQ(s.port.openName, u"/dev/ttyX9");
        EXPECT_EQ(s.ports.names(), (std::vector<std::u16string>{u"/dev/ttyX9"}));
    }
    {
        Start s;
        s.options.payloadPath = clockArchive;
        s.port.openable = {u"COM1"};
        s.options.targetPort = "COM7";
        EXPECT_EQ(s.run({u"COM1", u"COM2"}), StartupEnd::PortNotOpened);
        ASSERT_EQ(s.frontEnd.reports.size(), 1u);
        EXPECT_EQ(s.frontEnd.reports[0].second, "no such port");
    }
    {
        Start s;
        s.options.payloadPath = "startup_missing.qor";
        EXPECT_EQ(s.run({u"COM1"}), StartupEnd::PayloadNotLoaded);
        ASSERT_EQ(s.frontEnd.reports.size(), 1u);
        EXPECT_EQ(s.frontEnd.reports[0].second, "startup_missing.qor: cannot be read (No such file or directory)");
        EXPECT_TRUE(s.port.events.empty());  // nothing opened, nothing sent
    }
    {
        Start s;  // the convert option writes and ends, even with no serial port
        s.options.payloadPath = gpsImage;
        s.options.convertPath = "startup_converted.gps";
        EXPECT_EQ(s.run({}), StartupEnd::Converted);
        EXPECT_EQ(fixtures::readFile("startup_converted.gps").size(), 4u * 128);  // header and 300 bytes
        EXPECT_TRUE(s.frontEnd.reports.empty());
    }
}

TEST(Startup, FirstIdentificationOnTheSinglePort) {
    {
        Start s;
        s.options.payloadPath = clockArchive;
        const TimeValue before = monotonicNow();
        EXPECT_EQ(s.run({u"COM3"}), StartupEnd::Ready);
        EXPECT_EQ(s.settings.portName, u"COM3");
        EXPECT_EQ(s.link.state(), LinkState::AwaitClockVersion);
        EXPECT_EQ(s.engine.phase(), EnginePhase::Scanning);  // its probe holds the button back
        EXPECT_GE(s.engine.state().scan.probeDeadline, before + TimeValue(0.5));
        EXPECT_EQ(s.engine.state().scan.cursor, 0u);
        EXPECT_EQ(s.engine.currentPort(), u"COM3");
    }
    {
        Start s;  // recover mode asks the clock nothing
        s.options.payloadPath = clockArchive;
        s.settings.recover = true;
        EXPECT_EQ(s.run({u"COM3"}), StartupEnd::Ready);
        EXPECT_TRUE(s.port.isOpen);
        EXPECT_TRUE(s.port.written().empty());
        EXPECT_EQ(s.engine.phase(), EnginePhase::Ready);
        EXPECT_TRUE(s.engine.recover());
        EXPECT_EQ(s.engine.currentPort(), u"COM3");
    }
    {
        Start s;  // a GPS payload asks the receiver, in recover mode too
        s.options.payloadPath = gpsImage;
        s.settings.recover = true;
        EXPECT_EQ(s.run({u"COM3"}), StartupEnd::Ready);
        EXPECT_EQ(s.link.state(), LinkState::AwaitGpsVersion);
    }
    {
        Start s;  // several ports: the engine's scan opens them
        s.options.payloadPath = clockArchive;
        EXPECT_EQ(s.run({u"COM1", u"COM2"}), StartupEnd::Ready);
        EXPECT_TRUE(s.port.events.empty());
    }
}

TEST(Startup, NoPayloadOffersTheFilePicker) {
    Start s;
    LogCapture log;
    EXPECT_EQ(s.run({u"COM1"}), StartupEnd::NoPayload);  // this test program carries no payload
    EXPECT_EQ(s.frontEnd.picks, 1);
    EXPECT_TRUE(log.has("looking for upgrade file"));
}

TEST(SettingsPrompt, AsksThePortGivenThenWhetherToWriteBlind) {
    UpgradeSettings settings;
    settings.portName = u"/dev/ttyS0";
    PortList ports;
    ports.append(u"/dev/ttyS0");
    ports.append(u"/dev/ttyUSB0");
    SettingsPrompt prompt(settings, ports, {"/dev/ttyS0  serial8250", "/dev/ttyUSB0  ftdi_sio"});
    const std::string first = prompt.start(settings.portName);
    EXPECT_NE(first.find("  2) /dev/ttyUSB0  ftdi_sio\n"), std::string::npos) << first;
    // Enter cancels the port question: the port is named as the one last tried, not as a default.
    EXPECT_NE(first.find("Enter cancels; last tried: /dev/ttyS0): "), std::string::npos) << first;
    EXPECT_EQ(first.find("[/dev/ttyS0]"), std::string::npos) << first;
    EXPECT_NE(prompt.answer("7").text.find("There is no port 7."), std::string::npos);
    EXPECT_NE(prompt.answer(" 2 ").text.find("Speed in bit/s [9600]: "), std::string::npos);
    EXPECT_NE(prompt.answer("9601").text.find("not a speed"), std::string::npos);
    EXPECT_NE(prompt.answer("57600").text.find("Parity"), std::string::npos);
    EXPECT_NE(prompt.answer("evens").text.find("not a parity"), std::string::npos);
    // The port given is asked first, at the speed and parity given: they are written for the
    // engine, and nothing is offered blind yet.
    const SettingsPrompt::Reply asking = prompt.answer("ev");
    EXPECT_EQ(asking.text, "Asking /dev/ttyUSB0 at 57600 bit/s, parity even...\n");
    EXPECT_TRUE(asking.probe);
    EXPECT_FALSE(asking.applied);
    EXPECT_TRUE(prompt.isProbing());
    EXPECT_EQ(settings.portName, u"/dev/ttyUSB0");
    EXPECT_EQ(settings.speed, 57600u);
    EXPECT_EQ(settings.parity, Parity::Even);
    EXPECT_EQ(settings.dataBits, 7);  // parity travels in the 8th bit
    // Lines typed meanwhile, and events of other ports, change nothing.
    EXPECT_FALSE(prompt.answer("y").applied);
    EXPECT_TRUE(prompt.probed(EngineEvent::portSilent("/dev/ttyS0")).text.empty());
    EXPECT_TRUE(prompt.probed(EngineEvent::portOpened("/dev/ttyUSB0")).text.empty());
    EXPECT_TRUE(prompt.isProbing());
    // Only a silent port leads to the question whether to write blind.
    const SettingsPrompt::Reply asked = prompt.probed(EngineEvent::portSilent("/dev/ttyUSB0"));
    EXPECT_EQ(asked.text, "No clock answered on /dev/ttyUSB0. Send the clock image to its boot loader without "
                          "identification (recover)? [y/N]: ");
    EXPECT_FALSE(asked.applied);
    const SettingsPrompt::Reply done = prompt.answer(" Y ");
    EXPECT_TRUE(done.applied);
    EXPECT_FALSE(done.probe);
    EXPECT_FALSE(prompt.isOpen());
    EXPECT_EQ(settings.portName, u"/dev/ttyUSB0");

    // How the question names a port besides its number: as the platform names its ports.
#ifdef _WIN32
#define PORT_NAMED_BY "a port name such as COM3"
#else
#define PORT_NAMED_BY "a device path"
#endif
    // What the engine says of the port given: an answer closes the prompt; a port that does not
    // open is told, and the port asked again.
    const struct {
        EngineEvent event;
        const char* says;
        bool open;
    } outcomes[] = {
        {EngineEvent::identified("/dev/ttyACM3", "F2.20", ""), "A clock answered on /dev/ttyACM3.\n", false},
        {EngineEvent::portNotOpened("/dev/ttyACM3",
                                    Status::failure(ErrorKind::AccessDenied, "port /dev/ttyACM3: Permission denied")),
         "port /dev/ttyACM3: Permission denied\nPort (a number or " PORT_NAMED_BY "; Enter cancels; last tried: /dev/ttyACM3): ",
         true},
    };
    for (const auto& c : outcomes) {
        SCOPED_TRACE(c.says);
        prompt.start(u"/dev/ttyUSB1");
        prompt.answer("/dev/ttyACM3");
        prompt.answer("");
        EXPECT_TRUE(prompt.answer("").probe);
        const SettingsPrompt::Reply reply = prompt.probed(c.event);
        EXPECT_EQ(reply.text, c.says);
        EXPECT_FALSE(reply.applied);
        EXPECT_EQ(prompt.isOpen(), c.open);
        EXPECT_FALSE(prompt.isProbing());
    }

    // Enter keeps the speed and parity; at the last question anything but yes sends nothing.
    for (const char* no : {"", "n", "no", "maybe"}) {
        if (!prompt.isOpen()) prompt.start(u"/dev/ttyUSB1");
        prompt.answer("/dev/ttyACM3");
        prompt.answer("");
        const std::string asks = prompt.answer("").text;
        EXPECT_NE(asks.find("Asking /dev/ttyACM3 at 57600 bit/s, parity even..."), std::string::npos) << asks;
        prompt.probed(EngineEvent::portSilent("/dev/ttyACM3"));
        const SettingsPrompt::Reply declined = prompt.answer(no);
        EXPECT_TRUE(declined.cancelled) << no;
        EXPECT_FALSE(declined.applied) << no;
        EXPECT_EQ(declined.text, "Nothing sent; Enter asks again.\n") << no;
    }
    prompt.start(settings.portName);
    const SettingsPrompt::Reply cancelled = prompt.answer("");
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_FALSE(cancelled.applied);
    EXPECT_FALSE(cancelled.probe);

    // A run in recover mode asked for the blind upgrade on its command line: no probe and no last
    // question. A payload without a clock image says what it would send instead.
    settings.recover = true;
    SettingsPrompt gps(settings, ports, {}, "the GPS image to the receiver");
    gps.start(settings.portName);
    gps.answer("1");
    gps.answer("");
    const SettingsPrompt::Reply applied = gps.answer("");
    EXPECT_TRUE(applied.applied);
    EXPECT_FALSE(applied.probe);
    EXPECT_EQ(settings.portName, u"/dev/ttyS0");
    settings.recover = false;
    gps.start(settings.portName);
    gps.answer("1");
    gps.answer("");
    gps.answer("");
    const std::string blind = gps.probed(EngineEvent::portSilent("/dev/ttyS0")).text;
    EXPECT_NE(blind.find("Send the GPS image to the receiver without identification"), std::string::npos) << blind;
}
