// Writes the seed corpus of the fuzz targets with the tests' own fixture builders.
#include <cstring>
#include <filesystem>
#include <string>
#include "payload_fixtures.h"

using fixtures::Bytes;

int main(int argc, char** argv) {
    const std::string dir = argc > 1 ? argv[1] : "seeds";
    for (const char* sub : {"archive", "rom_image", "srecords", "trailer", "telnet", "signature"}) std::filesystem::create_directories(dir + "/" + sub);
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
    return 0;
}
