// The device side of the clock's serial contract: a ZRV clock with its boot loader and the
// GPS receiver behind it. Pure logic: bytes in (with the line speed the host had set), bytes
// out (with the speed they are sent at), and time.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <string>
#include <vector>

struct SimConfig {
    uint32_t userSpeed = 9600;
    uint8_t clockMajor = 0xF2;
    uint8_t clockMinor = 20;
    std::string gpsVersion = "0150";  // four characters
    bool xgate = true;                // "@@Bx" and 1027-byte records, else "@@Br" and 515
    bool anySpeed = false;            // do not judge bytes by the line speed
    bool startInGps = false;          // begin as a GPS receiver asking for a transfer
    bool startInBootLoader = false;   // begin in the boot loader, as a clock whose upgrade was cut
    double rebootSeconds = 2.0;
    int expectRecords = 0;  // records of one boot session that end the clock upgrade; 0: a quiet interval
    double quietEnd = 1.0;
    double offerDelay = 0.5;     // first 'C' after the GPS upgrade command
    double offerInterval = 1.0;  // then every this many seconds
    // Faults.
    bool silent = false;
    int withholdKey = 0;  // boot requests left unanswered
    int echoFaultRecord = 0, echoFaultByte = 0;  // corrupt echo byte N (1-based) of record R, once
    int dropEchoRecord = 0, dropEchoByte = 0;    // leave out echo byte N of record R, once
    int nakBlock = 0, nakCount = 0;              // NAK block B K times; K < 0: every time
    int canBlock = 0;                            // answer block B with CAN (once)
    int restartBlock = 0;                        // answer block B with 'C' (once)
    bool confirmFail = false;                    // confirmation line without "ok"
    bool confirmNever = false;                   // no confirmation line after the end of transmission
    double holdOffer = 0.0;      // no 'C' until this long after the first GPS upgrade command
    long muteAfterByte = -1;     // after this many received bytes, take and answer nothing more
    bool muteAfterReboot = false;  // the clock does not come back from its reboot
    bool receiverMuteAfterReboot = false;  // the clock comes back, its GPS receiver does not
    int chatterRecord = 0;         // echo record R whole, then one byte a second and never its acknowledgement
    int afterRebootMajor = -1, afterRebootMinor = 0;  // the version it answers after a reboot
    // Stay on the versions it had: an upgrade whose firmware did not take. Otherwise the clock
    // answers, after its reboot, the version its new firmware names (firmware_tag.h), and the
    // receiver likewise once it has confirmed its image.
    bool keepVersion = false;
};

// A clock version as MM.mm: major in hex, minor in decimal (F2.20). False when v is not one.
bool parseClockVersion(const std::string& v, int& major, int& minor);
// The four characters a GPS version reply carries for a version text: "1.60" -> "0160" (both
// parts two digits), four characters as they are. Empty when the text fits neither.
std::string gpsReplyVersion(const std::string& version);

struct SimSummary {
    int bootRequests = 0;
    int keysSent = 0;
    int records = 0;
    int layoutErrors = 0;
    long echoBytes = 0;
    int blocks = 0;
    int naks = 0;
    int cans = 0;
    int duplicates = 0;
    int eots = 0;
    long noiseIn = 0;
    long noiseOut = 0;
    int sessions = 0;
    int versionQueries = 0;
    int transferExits = 0;  // the tool told the receiver to leave the transfer
    // Line time of the last finished GPS transfer: from the first byte of block 1 to the end of
    // transmission, as received.
    double transferSeconds = 0.0;
    // Time of the clock upgrade's records: from the first byte of record 1 to the last record
    // written, as received.
    double recordsSeconds = 0.0;
    // When the records began and the last one was written, on the host's monotonic clock: the
    // records of several simulated clocks can be set side by side.
    double recordsFrom = 0.0, recordsTo = 0.0;
    std::set<uint32_t> speedsSeen;
};

class SimClock {
public:
    enum class Mode { Normal, BootRequest, BootRecords, Rebooting, GpsOffer, GpsTransfer };
    struct Out {
        std::vector<uint8_t> bytes;
        uint32_t speed;
    };

    explicit SimClock(SimConfig config, double now = 0.0);

    void receive(const uint8_t* data, size_t count, uint32_t hostSpeed, double now);
    void tick(double now);
    // The earliest time at which tick() has something to do (infinity: nothing until more bytes).
    double nextDeadline() const;

    std::deque<Out>& output() { return out_; }
    Mode mode() const { return mode_; }
    const SimSummary& summary() const { return summary_; }
    std::string summaryText() const;
    // The versions it answers now, as the tool shows them: F2.30, and the GPS reply's four characters.
    std::string clockVersionText() const;
    const std::string& gpsVersionText() const { return config_.gpsVersion; }

    // What was received: records as on the wire, in order; the GPS blocks of the last transfer.
    const std::vector<std::vector<uint8_t>>& records() const { return records_; }
    const std::vector<std::vector<uint8_t>>& gpsBlocks() const { return gpsBlocks_; }
    // The clock image rebuilt from the unscrambled XGATE records: paged address -> 1024 bytes.
    const std::map<uint32_t, std::vector<uint8_t>>& clockImage() const { return clockImage_; }
    void addNoiseOut(long n) { summary_.noiseOut += n; }
    // How long the host took to answer: from the simulator's last write to the host's next bytes.
    void noteHostTurnaround(double seconds) { turnarounds_.push_back(seconds); }
    bool muted() const { return muted_; }

private:
    void send(const std::vector<uint8_t>& bytes, uint32_t speed);
    void sendText(const std::string& text, uint32_t speed) { send(std::vector<uint8_t>(text.begin(), text.end()), speed); }
    void normalByte(uint8_t b, double now);
    void command(const std::vector<uint8_t>& payload, double now);
    void bootByte(uint8_t b, double now);
    void echo(uint8_t b, int index);
    void recordFrameDone(double now);
    void gpsByte(uint8_t b);
    void blockDone();
    void enterGpsOffer(double now);
    void startReboot(double now);
    void runNewClockFirmware();
    void runNewGpsFirmware();
    uint32_t expectedSpeed() const;

    SimConfig config_;
    Mode mode_ = Mode::Normal;
    SimSummary summary_;
    std::deque<Out> out_;
    double lastByte_ = 0.0;
    double modeUntil_ = 0.0;
    double nextOffer_ = 0.0;
    double holdUntil_ = -1.0;  // set at the first GPS upgrade command
    double transferStart_ = 0.0;
    double recordsStart_ = 0.0;
    long received_ = 0;
    bool chattering_ = false;  // chatterRecord reached: a byte a second, nothing else
    double nextChatter_ = 0;
    bool muted_ = false;
    bool rebooted_ = false;  // a clock upgrade has ended in a reboot
    size_t upgradeFirstRecord_ = 0;  // the first of records_ that the upgrade under way sent
    // Records written since the boot loader last sent its key: a boot session's own count (an
    // upgrade cut and begun again sends every record again).
    int sessionRecords_ = 0;
    bool echoFaultDone_ = false, dropEchoDone_ = false;  // each fault strikes once
    // Command frames: DLE BEL payload checksum CR LF, or "@@" payload checksum CR LF.
    std::vector<uint8_t> frame_;
    // Boot loader frames.
    std::vector<uint8_t> bootFrame_;
    double lastTransferByte_ = 0.0;              // when the GPS receiver last took a byte
    // Silence that ends a transfer midway: longer than the 10 s a sender waits before it sends
    // an unanswered block again.
    static constexpr double transferGiveUp = 15.0;
    int withheld_ = 0;
    // XMODEM receiver.
    std::vector<uint8_t> block_;
    std::string exitLine_;
    int expected_ = 1;
    int nakLeft_ = 0;
    bool canDone_ = false;
    bool restartDone_ = false;
    std::vector<std::vector<uint8_t>> records_;
    std::vector<std::vector<uint8_t>> gpsBlocks_;
    std::map<uint32_t, std::vector<uint8_t>> clockImage_;
    std::vector<double> turnarounds_;
};
