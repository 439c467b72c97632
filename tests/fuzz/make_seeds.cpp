// Writes the seed corpus of the fuzz targets with the tests' own fixture builders.
#include <cstring>
#include <filesystem>
#include <string>
#include "payload_fixtures.h"

using fixtures::Bytes;

namespace {

Bytes operator+(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A clock's reply frame: "@@", the payload, its XOR, CR, LF.
Bytes clockFrame(const Bytes& payload) {
    uint8_t x = 0;
    for (const uint8_t b : payload) x ^= b;
    return Bytes{'@', '@'} + payload + Bytes{x, 0x0D, 0x0A};
}

// A PE32 (or PE32+) executable's headers, then body; with a certificate table of tableSize bytes
// behind it (8-byte aligned, zero padded) when tableSize is not 0.
Bytes peFile(bool plus, const Bytes& body, uint32_t tableSize) {
    Bytes file(0x40, 0);
    file[0] = 'M';
    file[1] = 'Z';
    file[0x3C] = 0x40;
    file = file + text(std::string("PE\0\0", 4)) + Bytes(20, 0);
    file = file + Bytes{0x0b, static_cast<uint8_t>(plus ? 0x02 : 0x01)};
    file.resize(file.size() + (plus ? 110 : 94) + 16 * 8, 0);  // the rest of the optional header, 16 directories
    const size_t entry = 0x40 + 24 + (plus ? 112 : 96) + 4 * 8;
    file = file + body;
    if (tableSize != 0) {
        while (file.size() % 8 != 0) file.push_back(0);
        const uint32_t at = static_cast<uint32_t>(file.size());
        for (int i = 0; i < 4; ++i) {
            file[entry + i] = static_cast<uint8_t>(at >> (8 * i));
            file[entry + 4 + i] = static_cast<uint8_t>(tableSize >> (8 * i));
        }
        file = file + fixtures::pattern(tableSize, 9);
    }
    return file;
}

// A payload with its trailer: "qorvil[LENGTH,TYPE,CAPTION]" right behind it.
Bytes withTrailer(const Bytes& payload, const std::string& type, const std::string& caption) {
    return payload + text("qorvil[" + std::to_string(payload.size()) + "," + type + (caption.empty() ? "" : "," + caption) + "]");
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "seeds";
    for (const char* sub : {"archive", "rom_image", "srecords", "trailer", "telnet", "signature", "device_link", "exe_trailer",
                            "network_port", "ports_file", "port_names"})
        std::filesystem::create_directories(dir + "/" + sub);
    fixtures::writeFile(dir + "/archive/full", fixtures::makeArchive({{13, "E1.13", fixtures::pattern(515, 1)},
                                                                      {14, "F2.20", fixtures::pattern(1027, 2)},
                                                                      {4, "1.50", fixtures::makeGpsImage(200)}}));
    // A signed archive's shape: the signature record last, its offset where the DER signature begins.
    Bytes der = {0x30, 0x44, 0x02, 0x20};
    const Bytes r = fixtures::pattern(32, 5), s = fixtures::pattern(32, 6);
    der.insert(der.end(), r.begin(), r.end());
    der.insert(der.end(), {0x02, 0x20});
    der.insert(der.end(), s.begin(), s.end());
    der[4] &= 0x7F;
    der[38] &= 0x7F;
    fixtures::ArchiveEntry signature(83, "0123456789abcdef", der);
    signature.name = "signature";
    signature.extra = {};
    fixtures::writeFile(dir + "/signature/signed", fixtures::makeArchive({{13, "E1.13", fixtures::pattern(515, 1)}, signature}));
    fixtures::writeText(dir + "/signature/key",
                        "-----BEGIN PUBLIC KEY-----\n"
                        "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEPxU4QfsQIb8zlfa7PesSy6q+9sFX\n"
                        "vIlASZRl6PzADMvrl+fWY7AvzhgD+qkhueJYazL8kAY2XxTCxKSC+RVT+A==\n"
                        "-----END PUBLIC KEY-----\n");
    std::string rom;
    for (uint32_t a = 0x4000; a < 0x4000 + 2 * 1024; a += 1024) rom += fixtures::romLine(a, fixtures::pattern(1024, a)) + "\r\n";
    rom += fixtures::romLine(0x8000, fixtures::pattern(512, 3)) + "\n \nEND\nraw tail qorvil";
    fixtures::writeText(dir + "/rom_image/small", rom);
    fixtures::writeFile(dir + "/archive/rom", fixtures::makeArchive({{1, "F1.00", Bytes(rom.begin(), rom.end())}}));
    std::string srec = fixtures::sRecord('0', 0, {'h', 'd', 'r'}) + "\n";
    srec += fixtures::sRecord('1', 0x1000, fixtures::pattern(16, 1)) + "\n";
    srec += fixtures::sRecord('2', 0x12340, fixtures::pattern(20, 2)) + "\r\n";
    srec += fixtures::sRecord('3', 0xFE8000, fixtures::pattern(32, 3)) + "\n";
    srec += fixtures::sRecord('5', 3, {}) + "\n" + fixtures::sRecord('9', 0, {}) + "\n";
    fixtures::writeText(dir + "/srecords/mixed", srec);
    std::string trailer = "qorvil[100,gps,caption]";
    Bytes t = {0x00, 0x20, 0x00, 0x00};
    t.insert(t.end(), 1024 - trailer.size(), 'x');
    t.insert(t.end(), trailer.begin(), trailer.end());
    fixtures::writeFile(dir + "/trailer/gps", t);
    // A device server's side of a session: option negotiation, the answer to a speed, data with an
    // escaped IAC, modem and line state notices, a pause and its end, an unknown option.
    const Bytes server = {3,    255, 253, 44,  255, 251, 0,   255, 251, 3,   255, 250, 44,  101, 0,   1,
                          194,  0,   255, 240, 'O', 'K', 255, 255, 13,  10,  255, 250, 44,  107, 0x30, 255,
                          240,  255, 250, 44,  106, 0x60, 255, 240, 255, 250, 44,  108, 255, 240, 255, 250,
                          44,   109, 255, 240, 255, 253, 24,  255, 251, 31,  255, 241, 255, 250, 44,  255};
    fixtures::writeFile(dir + "/telnet/session", server);

    // The clock's replies, one seed per receive state: the first byte picks the state (the low
    // four bits; for record acknowledgements also how many records and of which size), the second
    // the cut points that follow it (its high bit: the exact echo goes first).
    const Bytes pqVersion = clockFrame({'P', 'q', 0x0B, 0x01, '0', '1', '2', '7'});
    fixtures::writeFile(dir + "/device_link/gps_version", Bytes{1, 2, 0, 5, 0, 9} + text("noise") + pqVersion);
    fixtures::writeFile(dir + "/device_link/clock_version", Bytes{2, 1, 0, 3} + clockFrame({'P', 'v', 0x13, 0x0D, 'x'}) +
                                                                  clockFrame({'P', 'v', 0xE1, 0x07}));
    fixtures::writeFile(dir + "/device_link/xmodem_start", Bytes{6, 0} + text("xyC"));
    fixtures::writeFile(dir + "/device_link/xmodem_reply", Bytes{7, 1, 0, 2} + Bytes{0x00, 0x15, 0x06, 0x18, 'C'});
    fixtures::writeFile(dir + "/device_link/confirmation", Bytes{8, 1, 0, 4} + text("busy\r\nupgrade ok\r\n"));
    fixtures::writeFile(dir + "/device_link/boot_key", Bytes{9, 0} + text("@@Bx\r\n@@Br\r\n"));
    fixtures::writeFile(dir + "/device_link/record_ack", Bytes{0x1A, 0x81, 0, 40} + text("@@Bw\r\n@@Bw\r\n"));
    fixtures::writeFile(dir + "/device_link/record_echo_wrong", Bytes{0x8A, 0x00} + text("@@BD\x01\r\n@@Be\r\n"));

    // Executables with a payload behind them: unsigned, and signed (its certificate table last).
    const Bytes gps = fixtures::makeGpsImage(300);
    fixtures::writeFile(dir + "/exe_trailer/plain", peFile(false, fixtures::pattern(700, 4) + withTrailer(gps, "gps", "GPS update"), 0));
    fixtures::writeFile(dir + "/exe_trailer/signed",
                        peFile(true, fixtures::pattern(300, 7) + withTrailer(gps, "gps", ""), 64));
    fixtures::writeFile(dir + "/exe_trailer/archive",
                        peFile(false, withTrailer(fixtures::makeArchive({{14, "F2.20", fixtures::pattern(1027, 2)}}), "qor", "Clock 2.20"), 24));

    // A device server's stream: it takes the COM-PORT option, confirms the speed, says CTS is up,
    // sends data (an escaped IAC in it), pauses and resumes; the first byte picks the port's kind,
    // read size, speed and what the tool does meanwhile.
    const Bytes baud = {255, 250, 44, 101, 0, 1, 194, 0, 255, 240};
    const Bytes cts = {255, 250, 44, 107, 0x10, 255, 240};
    const Bytes pause = {255, 250, 44, 108, 255, 240}, resume = {255, 250, 44, 109, 255, 240};
    fixtures::writeFile(dir + "/network_port/telnet", Bytes{0x04, 255, 253, 44, 255, 251, 0} + text("early") + baud + cts +
                                                          text("data") + Bytes{255, 255} + text("@@Bx\r\n"));
    fixtures::writeFile(dir + "/network_port/telnet_set_again", Bytes{0x1A, 255, 253, 44} + baud + text("abc") + pause +
                                                                    Bytes{255, 250, 44, 101, 0, 0, 150, 0, 255, 240} + resume + text("rest"));
    fixtures::writeFile(dir + "/network_port/raw", Bytes{0x13} + text("raw bytes") + Bytes{255, 250, 44, 0, 13, 10});
    // Raw, read a byte at a time with a write between reads, RTS asked for.
    fixtures::writeFile(dir + "/network_port/raw_bytewise", Bytes{0x99} + text("one at a time") + Bytes{0, 13, 255});
    // A server that confirms another speed than asked, and one that refuses binary mode.
    fixtures::writeFile(dir + "/network_port/other_speed", Bytes{0x04, 255, 253, 44} + Bytes{255, 250, 44, 101, 0, 0, 37, 128, 255, 240} + text("x"));
    fixtures::writeFile(dir + "/network_port/no_binary", Bytes{0x04, 255, 253, 44, 255, 252, 0} + baud + text("a\r") + Bytes{0});

    fixtures::writeText(dir + "/ports_file/good", "# clocks of hall 2\n/dev/ttyUSB0\n  /dev/ttyUSB1  # spare\r\n\n"
                                                   "rfc2217://10.0.0.7:2217\ntcp://[fe80::1]:4001\n\t/dev/serial/by-id/usb-x\n");
    fixtures::writeText(dir + "/ports_file/bad", "/dev/ttyS0\nttyUSB0\n/dev/ttyS1\n");

    std::u16string system = u"COM3";
    system += u'\0';
    system += u"LPT1";
    system += u'\0';
    system += u"com10";
    system += u'\0';
    system += u"COMX";
    system += u'\0';
    system += u"AUX";
    system += u'\0';
    Bytes units;
    for (const char16_t c : system) units = units + Bytes{static_cast<uint8_t>(c & 0xFF), static_cast<uint8_t>(c >> 8)};
    fixtures::writeFile(dir + "/port_names/com_list", units);
    fixtures::writeText(dir + "/port_names/network", "rfc2217://[::1]:2217");
    // tty folders, a line each: flags (1 a device behind it, 2 a device node, 4..16 the UART type's
    // row, 32 a type file), then the name.
    fixtures::writeText(dir + "/port_names/ttys", "#ttyS10\n#ttyS2\n'ttyS1\n\x03ttyUSB0\n\x01ttyACM0\n\x03ttyS3\n\x03tty\n");
    return 0;
}
